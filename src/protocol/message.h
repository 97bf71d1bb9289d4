// The one message record of the agent link and its wire error.
//
// Every line on the link is one JSON object: a request (it names an "op"), a
// response (it carries "ok"), or something to ignore. Message holds all
// three; classify() tells which one arrived. Error is the error record of a
// failed response; on the calling side it travels as a tessary::Error whose
// text is "code: message" and from which Error::from() recovers the record,
// even after callers wrapped it.
//
// Threading: plain values; nothing is shared.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/json.h"

namespace tessary::protocol {

// The complete set of error codes used on the wire.
inline constexpr std::string_view CodeBadRequest = "bad_request";
inline constexpr std::string_view CodeInternal = "internal";
inline constexpr std::string_view CodeUnknownOp = "unknown_op";
inline constexpr std::string_view CodeUnauthorized = "unauthorized";
inline constexpr std::string_view CodeUnsupportedProtocol = "unsupported_protocol";
inline constexpr std::string_view CodeBusy = "busy";

struct Error {
  std::string Code;
  std::string Message;

  // Code, ": ", Message.
  std::string text() const;
  // This error as an error value for callers; its text is text().
  tessary::Error asError() const;
  // The wire error that `e` is or wraps, if any.
  static std::optional<Error> from(const tessary::Error& e);

  friend bool operator==(const Error&, const Error&) = default;
  static constexpr auto jsonFields() {
    return json::fields(json::field("code", &Error::Code), json::field("message", &Error::Message));
  }
};

namespace detail {
inline std::string formatArg(std::string_view s) { return std::string(s); }
inline std::string formatArg(const char* s) { return std::string(s); }
inline std::string formatArg(const std::string& s) { return s; }
inline std::string formatArg(const tessary::Error& e) { return e.text(); }
inline std::string formatArg(const Error& e) { return e.text(); }
template <std::integral T>
std::string formatArg(T v) {
  return std::to_string(v);
}
// Replaces %s, %d and %v in order with the given texts; %% is a percent
// sign. A verb without argument reads %!v(MISSING), as does an unknown verb
// (%!x(...)) with its argument.
std::string format(std::string_view fmt, std::span<const std::string> args);
}  // namespace detail

// An Error with `code` and a message made from the format and arguments
// (%s a string, %d an integer, %v an error's text).
template <class... A>
Error Errorf(std::string_view code, std::string_view format, const A&... args) {
  std::array<std::string, sizeof...(A)> texts{detail::formatArg(args)...};
  return Error{std::string(code), detail::format(format, texts)};
}

namespace detail {
// The members of a line, for Message (read and written) and Received (only
// read, where omitting empty values means nothing): one list, so that both
// read a line alike.
template <class M>
constexpr auto lineFields() {
  using json::field;
  using json::Omit;
  return json::fields(field("id", &M::ID, Omit::Empty), field("op", &M::Op, Omit::Empty),
                      field("params", &M::Params, Omit::Empty), field("ok", &M::OK, Omit::Empty),
                      field("result", &M::Result, Omit::Empty), field("error", &M::Error, Omit::Empty),
                      field("event", &M::Event, Omit::Empty), field("data", &M::Data, Omit::Empty));
}
}  // namespace detail

struct Message {
  std::int64_t ID = 0;
  std::string Op;
  json::Raw Params;
  std::optional<bool> OK;
  json::Raw Result;
  std::optional<protocol::Error> Error;
  std::string Event;
  json::Raw Data;

  friend bool operator==(const Message&, const Message&) = default;
  static constexpr auto jsonFields() { return detail::lineFields<Message>(); }
};

// A line as the session receives it: the same members and the same checks
// as Message, with the raw values left as views into the line, so that a
// request's params (up to 16 MiB for a print) are not copied before their
// handler reads them. Valid while the line is.
struct Received {
  std::int64_t ID = 0;
  std::string Op;
  json::RawRef Params;
  std::optional<bool> OK;
  json::RawRef Result;
  std::optional<protocol::Error> Error;
  std::string Event;
  json::RawRef Data;

  static constexpr auto jsonFields() { return detail::lineFields<Received>(); }
  // The response as a Message of its own, its result copied.
  Message response() const;
};

enum class Kind { Request, Response, Other };

// Request when it names an op, else response when "ok" is present, else
// other (ignored without reply).
Kind classify(const Message& m);
Kind classify(const Received& m);

// The message as compact JSON followed by one LF.
Expected<std::string> encodeLine(const Message& m);
// One line (without its LF) into a fresh Message.
Expected<Message> decodeLine(std::string_view line);
// The same, leaving the raw values in the line.
Expected<Received> receiveLine(std::string_view line);

}  // namespace tessary::protocol
