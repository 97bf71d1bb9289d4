// JSON reading and writing for the agent link.
//
// Messages, request params and results all follow one set of rules, so a
// record type describes its members once, in a static jsonFields() list of
// {key, member, omit rule}, and that list drives both directions:
//
//   struct HelloParams {
//     std::string token;
//     std::int64_t protocol = 0;
//     static constexpr auto jsonFields() {
//       return json::fields(json::field("token", &HelloParams::token),
//                           json::field("protocol", &HelloParams::protocol));
//     }
//   };
//   Expected<HelloParams> p = json::decode<HelloParams>(text);
//   Expected<std::string> t = json::encode(result);
//
// Members may be: bool, integers, std::string, TextRef, Raw, Value,
// std::optional<T>, std::vector<T>, std::map<std::string, V> (written with
// its keys in byte order) and other records.
//
// Reading: one value per text, whitespace around it allowed; member names
// matched to keys without letter case; unknown members skipped; the last of
// duplicate members wins (each occurrence decodes afresh); null leaves a
// field at its zero value, an optional absent and a Raw holding "null";
// integers only as integer literals that fit; invalid UTF-8 in strings
// becomes U+FFFD per bad byte; a Raw keeps the value's exact text. Errors are
// short descriptions ("unexpected end of JSON input", "invalid character
// 'x' after object key", "cannot decode string into \"id\" of type
// integer") meant to follow a prefix such as "hello: ".
//
// Writing: compact; members in declaration order, left out only by their
// omit rule; strings with '"', '\\', control characters, '<', '>', '&',
// U+2028 and U+2029 escaped and invalid UTF-8 written as \ufffd; an absent
// optional or Raw as null; a Raw is checked and written without its
// insignificant whitespace, so an encoded value never holds a raw LF.
//
// Threading: everything here works on caller-owned values; nothing is
// shared.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tessary::protocol::json {

// The exact text of one JSON value, decoded later by whoever knows its
// shape. Empty text means absent.
class Raw {
 public:
  Raw() = default;
  explicit Raw(std::string text) : text_(std::move(text)) {}
  bool present() const { return !text_.empty(); }
  const std::string& text() const { return text_; }
  // Gives up the text without copying it.
  std::string take() && { return std::move(text_); }
  friend bool operator==(const Raw&, const Raw&) = default;

 private:
  std::string text_;
};

// The exact text of one JSON value as a view into the decoded text, which
// must outlive it: a Raw that is not copied (a request's params, which a
// print makes up to 16 MiB long). Read only.
class RawRef {
 public:
  RawRef() = default;
  explicit RawRef(std::string_view text) : text_(text) {}
  bool present() const { return !text_.empty(); }
  std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

// A string member that is not copied when the JSON text holds it without
// escapes or invalid UTF-8: it then refers into the decoded text, which must
// outlive it. Meant for large members such as print data.
class TextRef {
 public:
  TextRef() = default;
  explicit TextRef(std::string owned) : owned_(true), own_(std::move(owned)) {}
  std::string_view view() const { return owned_ ? std::string_view(own_) : ref_; }
  bool empty() const { return view().empty(); }
  // Whether decoding had to make a copy (escapes, invalid UTF-8).
  bool owned() const { return owned_; }
  void refer(std::string_view v) {
    owned_ = false;
    ref_ = v;
    own_.clear();
  }
  void own(std::string s) {
    owned_ = true;
    own_ = std::move(s);
    ref_ = {};
  }

 private:
  bool owned_ = false;
  std::string_view ref_;
  std::string own_;
};

// A value of a key-to-value table whose values differ in type (request
// params such as {"grace_ms": 15000, "reason": "stop"}). Decoding keeps
// null, booleans, integers that fit 64 bits and strings as such, and any
// other value as its Raw text.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)))
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Raw r) : v_(std::move(r)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const Raw* asRaw() const { return std::get_if<Raw>(&v_); }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::string, Raw> v_;
};

// A key-to-value table; written with its keys in ascending byte order.
using Table = std::map<std::string, Value>;

// ---- Record descriptions ---------------------------------------------------

enum class Omit : std::uint8_t {
  Never,  // always written (an absent optional or Raw as null)
  Empty,  // left out when zero, empty or absent
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Omit omit;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Omit omit = Omit::Never) {
  return {key, member, omit};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return std::tuple<F...>(f...);
}

template <class T>
concept Record = requires { T::jsonFields(); };

// ---- Reading primitives ------------------------------------------------------

// A cursor over one JSON text. The first error sticks: every call after it
// fails, and error() describes it.
class Reader {
 public:
  enum class Token : std::uint8_t { End, Invalid, Null, True, False, Number, String, Array, Object };
  enum class Step : std::uint8_t { Item, End, Error };

  explicit Reader(std::string_view text) : s_(text) {}

  // Skips whitespace and tells what the next value starts with.
  Token peek();
  bool readNull();
  bool readBool(bool& out);
  // The number's text; `integer` is false when it has a fraction or exponent.
  bool readNumber(std::string_view& token, bool& integer);
  bool readString(std::string& out);
  bool readText(TextRef& out);
  // Skips one value of any kind and gives its exact text.
  bool readRaw(std::string_view& out);
  bool skipValue();

  // Objects: beginObject() at '{', then nextMember() until End. `first`
  // belongs to the caller, starts true, and tracks the separators.
  bool beginObject();
  Step nextMember(bool& first, std::string_view& key);
  bool beginArray();
  Step nextElement(bool& first);
  // Only whitespace may follow the value.
  bool finish();

  // Records that the next value is not of the wanted type.
  bool mismatch(std::string_view want);
  bool numberMismatch(std::string_view token, std::string_view want);
  // The member being decoded, named in type errors; returns the previous one.
  std::string_view setField(std::string_view key) {
    std::string_view old = field_;
    field_ = key;
    return old;
  }

  bool failed() const { return static_cast<bool>(err_); }
  const tessary::Error& error() const { return err_; }

 private:
  bool syntax(std::string_view context);
  bool unexpectedEnd();
  bool typeError(std::string_view got, std::string_view want);
  void skipWs();
  bool literal(std::string_view word);
  bool scanNumber(bool& integer);
  bool scanString();
  bool decodeString(std::string& out, std::string_view* view, bool* copied);
  bool decodeEscape(std::size_t& i, std::string& out);
  bool checkUnicodeEscape(std::size_t i);
  bool memberKey(std::string_view& key);

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string_view field_;
  std::string key_;
  tessary::Error err_;
};

// Letter-case-insensitive key comparison: ASCII letters, plus the two
// non-ASCII letters whose simple case folding is an ASCII one (KELVIN SIGN
// for k, LATIN SMALL LETTER LONG S for s).
bool keyMatches(std::string_view got, std::string_view want);

// ---- Writing primitives ------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void string(std::string_view s);
  // Checks that the text is one JSON value and writes it compactly; an
  // empty text is written as null.
  void raw(std::string_view text);
  void put(char c) { out_ += c; }
  void key(std::string_view k) {
    string(k);
    out_ += ':';
  }
  void fail(tessary::Error e) {
    if (!err_) err_ = std::move(e);
  }
  const tessary::Error& error() const { return err_; }

 private:
  std::string& out_;
  tessary::Error err_;
};

// ---- Type dispatch -------------------------------------------------------------

namespace detail {

template <class T, template <class...> class Tmpl>
inline constexpr bool isSpecialization = false;
template <template <class...> class Tmpl, class... A>
inline constexpr bool isSpecialization<Tmpl<A...>, Tmpl> = true;

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// All overloads are declared before any template body so that nested types
// (a list of records, an optional table) find each other.
bool readValue(Reader& r, std::string& v);
bool readValue(Reader& r, TextRef& v);
bool readValue(Reader& r, bool& v);
bool readValue(Reader& r, Raw& v);
bool readValue(Reader& r, RawRef& v);
bool readValue(Reader& r, Value& v);
template <Integer T>
bool readValue(Reader& r, T& v);
template <class T>
bool readValue(Reader& r, std::optional<T>& v);
template <class T, class A>
bool readValue(Reader& r, std::vector<T, A>& v);
template <class V, class C, class A>
bool readValue(Reader& r, std::map<std::string, V, C, A>& v);
template <Record T>
bool readValue(Reader& r, T& v);

void writeValue(Writer& w, std::string_view v);
void writeValue(Writer& w, const std::string& v);
void writeValue(Writer& w, const char* v);
void writeValue(Writer& w, const TextRef& v);
void writeValue(Writer& w, bool v);
void writeValue(Writer& w, const Raw& v);
void writeValue(Writer& w, const Value& v);
template <Integer T>
void writeValue(Writer& w, T v);
template <class T>
void writeValue(Writer& w, const std::optional<T>& v);
template <class T, class A>
void writeValue(Writer& w, const std::vector<T, A>& v);
template <class V, class C, class A>
void writeValue(Writer& w, const std::map<std::string, V, C, A>& v);
template <Record T>
void writeValue(Writer& w, const T& v);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, Raw>) {
    return !v.present();
  } else if constexpr (std::same_as<T, Value>) {
    return v.isNull();
  } else if constexpr (isSpecialization<T, std::optional>) {
    return !v.has_value();
  } else if constexpr (Record<T>) {
    return false;
  } else {
    return v.empty();  // strings, TextRef, lists, tables
  }
}

template <Integer T>
bool readValue(Reader& r, T& v) {
  switch (r.peek()) {
    case Reader::Token::Null:
      v = 0;
      return r.readNull();
    case Reader::Token::Number: {
      std::string_view tok;
      bool integer = false;
      if (!r.readNumber(tok, integer)) return false;
      T out{};
      auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
      if (!integer || ec != std::errc() || end != tok.data() + tok.size()) return r.numberMismatch(tok, "integer");
      v = out;
      return true;
    }
    default:
      return r.mismatch("integer");
  }
}

template <class T>
bool readValue(Reader& r, std::optional<T>& v) {
  if (r.peek() == Reader::Token::Null) {
    v.reset();
    return r.readNull();
  }
  v.emplace();
  return readValue(r, *v);
}

template <class T, class A>
bool readValue(Reader& r, std::vector<T, A>& v) {
  switch (r.peek()) {
    case Reader::Token::Null:
      v.clear();
      return r.readNull();
    case Reader::Token::Array:
      break;
    default:
      return r.mismatch("array");
  }
  v.clear();
  if (!r.beginArray()) return false;
  bool first = true;
  for (;;) {
    switch (r.nextElement(first)) {
      case Reader::Step::End:
        return true;
      case Reader::Step::Error:
        return false;
      case Reader::Step::Item:
        v.emplace_back();
        if (!readValue(r, v.back())) return false;
    }
  }
}

template <class V, class C, class A>
bool readValue(Reader& r, std::map<std::string, V, C, A>& v) {
  switch (r.peek()) {
    case Reader::Token::Null:
      v.clear();
      return r.readNull();
    case Reader::Token::Object:
      break;
    default:
      return r.mismatch("object");
  }
  v.clear();
  if (!r.beginObject()) return false;
  bool first = true;
  std::string_view key;
  for (;;) {
    switch (r.nextMember(first, key)) {
      case Reader::Step::End:
        return true;
      case Reader::Step::Error:
        return false;
      case Reader::Step::Item: {
        std::string k(key);  // the reader reuses its key buffer
        V val{};
        if (!readValue(r, val)) return false;
        v.insert_or_assign(std::move(k), std::move(val));
      }
    }
  }
}

// Index of the field a member name selects: an exact match first, else the
// first match without letter case; -1 for none.
template <std::size_t N>
int matchField(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (keyMatches(key, keys[i])) return static_cast<int>(i);
  }
  return -1;
}

template <class T, class F>
bool readField(Reader& r, T& v, const F& f) {
  std::string_view outer = r.setField(f.key);
  bool ok = readValue(r, v.*(f.member));
  r.setField(outer);
  return ok;
}

template <Record T>
bool readValue(Reader& r, T& v) {
  switch (r.peek()) {
    case Reader::Token::Null:
      v = T{};
      return r.readNull();
    case Reader::Token::Object:
      break;
    default:
      return r.mismatch("object");
  }
  v = T{};
  if (!r.beginObject()) return false;
  static constexpr auto fs = T::jsonFields();
  static constexpr auto keys = std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, fs);
  bool first = true;
  std::string_view key;
  for (;;) {
    switch (r.nextMember(first, key)) {
      case Reader::Step::End:
        return true;
      case Reader::Step::Error:
        return false;
      case Reader::Step::Item:
        break;
    }
    int idx = matchField(key, keys);
    bool ok = true;
    if (idx < 0) {
      ok = r.skipValue();
    } else {
      std::apply(
          [&](const auto&... f) {
            int i = 0;
            ((i++ == idx ? (ok = readField(r, v, f), 0) : 0), ...);
          },
          fs);
    }
    if (!ok) return false;
  }
}

template <Integer T>
void writeValue(Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(v));
  } else {
    w.unsignedInteger(static_cast<std::uint64_t>(v));
  }
}

template <class T>
void writeValue(Writer& w, const std::optional<T>& v) {
  if (v) {
    writeValue(w, *v);
  } else {
    w.null();
  }
}

template <class T, class A>
void writeValue(Writer& w, const std::vector<T, A>& v) {
  w.put('[');
  bool first = true;
  for (const auto& e : v) {
    if (!first) w.put(',');
    first = false;
    writeValue(w, e);
  }
  w.put(']');
}

template <class V, class C, class A>
void writeValue(Writer& w, const std::map<std::string, V, C, A>& v) {
  static_assert(std::same_as<C, std::less<std::string>> || std::same_as<C, std::less<>>,
                "tables are written in ascending byte order of their keys");
  w.put('{');
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) w.put(',');
    first = false;
    w.key(k);
    writeValue(w, e);
  }
  w.put('}');
}

template <Record T>
void writeValue(Writer& w, const T& v) {
  w.put('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = v.*(fd.member);
          if (fd.omit == Omit::Empty && isEmpty(m)) return;
          if (!first) w.put(',');
          first = false;
          w.key(fd.key);
          writeValue(w, m);
        };
        (one(f), ...);
      },
      T::jsonFields());
  w.put('}');
}

}  // namespace detail

template <class T>
concept Readable = requires(Reader& r, T& v) { detail::readValue(r, v); };
template <class T>
concept Writable = requires(Writer& w, const T& v) { detail::writeValue(w, v); };

// ---- Entry points ----------------------------------------------------------------

// Decodes the whole text into `out` (fully overwritten); an empty Error on
// success, else the description of the first fault.
template <Readable T>
tessary::Error decodeInto(std::string_view text, T& out) {
  Reader r(text);
  if (!detail::readValue(r, out) || !r.finish()) return r.error();
  return {};
}

template <Readable T>
Expected<T> decode(std::string_view text) {
  T out{};
  if (auto e = decodeInto(text, out)) return fail(std::move(e));
  return out;
}

// Appends the encoding of v to out; on failure out may hold a partial value.
template <Writable T>
tessary::Error encodeTo(std::string& out, const T& v) {
  Writer w(out);
  detail::writeValue(w, v);
  return w.error();
}

template <Writable T>
Expected<std::string> encode(const T& v) {
  std::string out;
  if (auto e = encodeTo(out, v)) return fail(std::move(e));
  return out;
}

// Any writable value, kept for encoding later (a handler's result, a
// call's params). Views (string_view, TextRef, C strings) are stored as
// owned strings so nothing dangles.
class Encodable {
 public:
  template <class T>
    requires(!std::same_as<std::decay_t<T>, Encodable> && Writable<std::decay_t<T>>)
  Encodable(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::same_as<D, TextRef>) {
      h_ = std::make_shared<Holder<std::string>>(std::string(v.view()));
    } else if constexpr (std::is_convertible_v<D, std::string_view> && !std::same_as<D, std::string>) {
      h_ = std::make_shared<Holder<std::string>>(std::string(std::string_view(v)));
    } else {
      h_ = std::make_shared<Holder<D>>(std::forward<T>(v));
    }
  }

  tessary::Error encodeTo(std::string& out) const { return h_->encodeTo(out); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual tessary::Error encodeTo(std::string& out) const = 0;
  };
  template <class D>
  struct Holder final : Base {
    template <class U>
    explicit Holder(U&& u) : v(std::forward<U>(u)) {}
    tessary::Error encodeTo(std::string& out) const override { return json::encodeTo(out, v); }
    D v;
  };
  std::shared_ptr<const Base> h_;
};

}  // namespace tessary::protocol::json
