#include "protocol/message.h"

namespace tessary::protocol {

namespace {

// A wire error travels as two linked errors: the outer one has the text
// "code: message", its cause has the code as text and this marker as its
// own cause. The code is kept apart because a peer may send any code, even
// one that holds ": ".
const tessary::Error kWireMarker = tessary::Error::make("wire error");

}  // namespace

std::string Error::text() const { return Code + ": " + Message; }

tessary::Error Error::asError() const {
  return tessary::Error::wrapAs(text(), tessary::Error::wrapAs(Code, kWireMarker));
}

std::optional<Error> Error::from(const tessary::Error& e) {
  for (tessary::Error link = e; link; link = link.cause()) {
    tessary::Error code = link.cause();
    if (code && code.cause() == kWireMarker) {
      const std::string& text = link.text();
      const std::string& c = code.text();
      return Error{c, text.size() >= c.size() + 2 ? text.substr(c.size() + 2) : std::string()};
    }
  }
  return std::nullopt;
}

namespace detail {

std::string format(std::string_view fmt, std::span<const std::string> args) {
  std::string out;
  out.reserve(fmt.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
    } else if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else if (verb == 's' || verb == 'd' || verb == 'v') {
      out += args[next++];
    } else {
      out += "%!";
      out += verb;
      out += '(';
      out += args[next++];
      out += ')';
    }
  }
  for (; next < args.size(); ++next) {
    out += "%!(EXTRA ";
    out += args[next];
    out += ')';
  }
  return out;
}

}  // namespace detail

namespace {
template <class M>
Kind kindOf(const M& m) {
  if (!m.Op.empty()) return Kind::Request;
  if (m.OK.has_value()) return Kind::Response;
  return Kind::Other;
}
}  // namespace

Kind classify(const Message& m) { return kindOf(m); }
Kind classify(const Received& m) { return kindOf(m); }

Message Received::response() const {
  Message m;
  m.ID = ID;
  m.OK = OK;
  m.Result = json::Raw(std::string(Result.view()));
  m.Error = Error;
  return m;
}

Expected<std::string> encodeLine(const Message& m) {
  std::string line;
  if (auto e = json::encodeTo(line, m)) return fail(std::move(e));
  line += '\n';
  return line;
}

Expected<Message> decodeLine(std::string_view line) { return json::decode<Message>(line); }

Expected<Received> receiveLine(std::string_view line) { return json::decode<Received>(line); }

}  // namespace tessary::protocol
