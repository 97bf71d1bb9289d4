// The JSON reader and writer checked against an independent implementation
// (nlohmann/json, test-only) on generated documents: the same documents are
// accepted and rejected, records decode to what the reading rules give when
// applied to the independent parse, and everything written parses back to
// the same text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "protocol/json.h"

namespace tessary::protocol::json {
namespace {

// ---- The independent parse ---------------------------------------------------

// A parsed value that keeps duplicate members in order (the rules say the
// last wins, so the oracle must see every occurrence).
struct Node {
  // Sax fills just the field that goes with the kind and leaves the others at their defaults,
  // which is what lets the defaulted == compare two trees.
  enum class Kind { Null, Bool, Int, Unsigned, Float, String, Array, Object } kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  // Set only for integers above INT64_MAX; smaller ones are in i.
  std::uint64_t u = 0;
  std::string s;  // string value, or a float's literal text
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
  friend bool operator==(const Node&, const Node&) = default;
};

// Builds a Node tree from the parser's events. The stack holds the containers still open,
// innermost last. Its pointers stay good although the vectors grow: a container gets a new element
// only while it is on top, so the siblings that may move are already closed and off the stack.
struct Sax : nlohmann::json_sax<nlohmann::json> {
  Node root;
  std::vector<Node*> stack;
  std::string pendingKey;
  std::string error;

  // Makes the slot for the next value: the root, a new array element, or a new member under
  // pendingKey. A repeated key gets a second member instead of overwriting the first.
  Node& place() {
    if (stack.empty()) return root;
    Node& top = *stack.back();
    if (top.kind == Node::Kind::Array) return top.items.emplace_back();
    return top.members.emplace_back(pendingKey, Node{}).second;
  }
  bool scalar(Node n) {
    place() = std::move(n);
    return true;
  }
  bool null() override { return scalar(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.b = v;
    return scalar(n);
  }
  bool number_integer(std::int64_t v) override {
    Node n;
    n.kind = Node::Kind::Int;
    n.i = v;
    return scalar(n);
  }
  bool number_unsigned(std::uint64_t v) override {
    Node n;
    // The parser reports non-negative integers here and negative ones through number_integer.
    // Folding those that fit into Int leaves asInt one kind to look at: 9223372036854775807
    // becomes Int, 9223372036854775808 stays Unsigned.
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
      n.kind = Node::Kind::Int;
      n.i = static_cast<std::int64_t>(v);
    } else {
      n.kind = Node::Kind::Unsigned;
      n.u = v;
    }
    return scalar(n);
  }
  bool number_float(double, const std::string& text) override {
    Node n;
    n.kind = Node::Kind::Float;
    // Keeping the literal instead of the double makes the comparison of trees see a changed
    // spelling, such as 1.0 turned into 1.
    n.s = text;
    return scalar(n);
  }
  bool string(std::string& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.s = v;
    return scalar(n);
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // The slot must be taken before the object's own keys arrive, since they overwrite pendingKey,
    // which still names this object in its parent.
    Node& n = place();
    n.kind = Node::Kind::Object;
    stack.push_back(&n);
    return true;
  }
  bool key(std::string& k) override {
    pendingKey = k;
    return true;
  }
  bool end_object() override {
    stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Node& n = place();
    n.kind = Node::Kind::Array;
    stack.push_back(&n);
    return true;
  }
  bool end_array() override {
    stack.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // Returning false ends the parse, and sax_parse then returns false too. The message is kept
    // because knownDifference looks into it.
    return false;
  }
};

// After a failed parse the root holds only what was built before the error, so the tests read it
// only when ok is true.
struct Parsed {
  bool ok = false;
  std::string error;
  Node root;
};

Parsed oracleParse(const std::string& text) {
  Sax sax;
  Parsed p;
  p.ok = nlohmann::json::sax_parse(text, &sax);
  p.error = sax.error;
  p.root = std::move(sax.root);
  return p;
}

// Where the two differ on purpose: the rules accept invalid UTF-8 and lone
// surrogate escapes (as U+FFFD), and a number literal whatever its size
// (the oracle refuses ones that overflow a double, which the grammar allows).
bool knownDifference(const std::string& oracleError) {
  // This goes by the library's wording. Should a message be reworded, the deliberate differences
  // would show up as failures of the acceptance test.
  return oracleError.find("UTF-8") != std::string::npos || oracleError.find("surrogate") != std::string::npos ||
         oracleError.find("number overflow") != std::string::npos;
}

// ---- The records and what the rules make of a parse --------------------------

struct Inner {
  std::string name;
  std::int64_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
  static constexpr auto jsonFields() { return fields(field("name", &Inner::name), field("n", &Inner::n)); }
};

// One member for each shape the tests exercise. A new one also needs a branch in expected(), a
// name in Gen::key() so that documents contain it, and a place in the key list of the last test,
// which follows the order of jsonFields.
struct Sample {
  std::string s;
  std::int64_t i = 0;
  bool b = false;
  std::optional<bool> ob;
  Raw raw;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> olist;
  std::map<std::string, std::string> table;
  std::optional<Inner> inner;
  std::int32_t small = 0;
  std::string underScore;
  friend bool operator==(const Sample&, const Sample&) = default;
  static constexpr auto jsonFields() {
    return fields(field("s", &Sample::s), field("i", &Sample::i), field("b", &Sample::b), field("ob", &Sample::ob),
                  field("raw", &Sample::raw), field("list", &Sample::list), field("olist", &Sample::olist),
                  field("table", &Sample::table), field("inner", &Sample::inner), field("small", &Sample::small),
                  field("under_score", &Sample::underScore));
  }
};

// Member names match without letter case; KELVIN SIGN and LONG S are the
// two non-ASCII letters that fold to ASCII ones.
bool sameKey(std::string a, std::string_view b) {
  // Folding comes before the length check because the sequences shrink: KELVIN SIGN is three bytes
  // and becomes the single byte "k". Only the document's key is folded, as the other argument is a
  // plain ASCII field name.
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"\xE2\x84\xAA", "k"}, {"\xC5\xBF", "s"}}) {
    for (std::size_t at; (at = a.find(from)) != std::string::npos;) a.replace(at, from.size(), to);
  }
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}

using N = Node::Kind;

bool asString(const Node& n, std::string& out) {
  // A null succeeds and gives the empty value, so it also wipes what an earlier duplicate stored:
  // {"s":"a","s":null} ends with an empty s. The other converters treat null alike.
  if (n.kind == N::Null) return out.clear(), true;
  if (n.kind != N::String) return false;
  out = n.s;
  return true;
}

template <class T>
bool asInt(const Node& n, T& out) {
  if (n.kind == N::Null) return out = 0, true;
  // Only whole-number literals pass: 1.0 and 1e5 are Float and refused even though their values
  // are integral. 2147483648 fits the 64-bit field i but fails for the 32-bit small.
  if (n.kind != N::Int || n.i < std::numeric_limits<T>::min() || n.i > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n.i);
  return true;
}

bool asBool(const Node& n, bool& out) {
  if (n.kind == N::Null) return out = false, true;
  if (n.kind != N::Bool) return false;
  out = n.b;
  return true;
}

bool asList(const Node& n, std::vector<std::string>& out) {
  // Starting empty makes a repeated list replace the earlier one instead of adding to it. A null
  // element becomes an empty string, and one element of a wrong type fails the list.
  out.clear();
  if (n.kind == N::Null) return true;
  if (n.kind != N::Array) return false;
  for (const auto& e : n.items) {
    if (!asString(e, out.emplace_back())) return false;
  }
  return true;
}

bool asInner(const Node& n, Inner& out) {
  out = Inner{};
  if (n.kind == N::Null) return true;
  if (n.kind != N::Object) return false;
  // Unknown members are passed over whatever their type; a repeated known one overwrites the value
  // before it.
  for (const auto& [k, v] : n.members) {
    if (sameKey(k, "name")) {
      if (!asString(v, out.name)) return false;
    } else if (sameKey(k, "n")) {
      if (!asInt(v, out.n)) return false;
    }
  }
  return true;
}

// The record the rules give for a parse, with the raw member's parse beside
// it; nullopt when decoding must fail.
std::optional<std::pair<Sample, std::optional<Node>>> expected(const Node& root) {
  Sample s;
  std::optional<Node> raw;
  // A document that is just null decodes to a default record; another non-object at the top is an
  // error.
  if (root.kind == N::Null) return std::pair{s, raw};
  if (root.kind != N::Object) return std::nullopt;
  for (const auto& [k, v] : root.members) {
    // Stays true for a key that matches no field, so unknown members do no harm.
    bool ok = true;
    if (sameKey(k, "s")) {
      ok = asString(v, s.s);
    } else if (sameKey(k, "i")) {
      ok = asInt(v, s.i);
    } else if (sameKey(k, "b")) {
      ok = asBool(v, s.b);
    } else if (sameKey(k, "ob")) {
      bool b = false;
      ok = asBool(v, b);
      // asBool turns null into false, which would hide the difference between absent and false, so
      // null is mapped to an empty optional here.
      s.ob = v.kind == N::Null ? std::nullopt : std::optional<bool>(b);
    } else if (sameKey(k, "raw")) {
      // Takes a value of any kind, null included, so the second half of the result is set whenever
      // the document has the member.
      raw = v;
    } else if (sameKey(k, "list")) {
      ok = asList(v, s.list);
    } else if (sameKey(k, "olist")) {
      std::vector<std::string> l;
      ok = asList(v, l);
      s.olist = v.kind == N::Null ? std::nullopt : std::optional(l);
    } else if (sameKey(k, "table")) {
      // A second table replaces the first, without merging. Inside it the keys are data and
      // compared exactly: "a" and "A" are two entries, and of two equal keys the last wins.
      s.table.clear();
      if (v.kind == N::Object) {
        for (const auto& [tk, tv] : v.members) {
          std::string val;
          if (!asString(tv, val)) return std::nullopt;
          s.table[tk] = val;
        }
      } else {
        ok = v.kind == N::Null;
      }
    } else if (sameKey(k, "inner")) {
      Inner in;
      ok = asInner(v, in);
      s.inner = v.kind == N::Null ? std::nullopt : std::optional(in);
    } else if (sameKey(k, "small")) {
      ok = asInt(v, s.small);
    } else if (sameKey(k, "under_score")) {
      ok = asString(v, s.underScore);
    }
    // A bad value fails the record at once, even if a later duplicate would be good:
    // {"i":"x","i":1} gives nullopt.
    if (!ok) return std::nullopt;
  }
  return std::pair{s, raw};
}

// ---- Generated documents -----------------------------------------------------

struct Gen {
  // The seed is fixed by each test, so a failing document turns up again when the same build is
  // run again.
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}
  // n must not be zero, as the remainder would be undefined; mutate checks for an empty document
  // for this reason.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string ws() {
    static const char* w[] = {"", "", "", "", " ", "\n", "\t", "\r\n  ", " \t"};
    return w[pick(std::size(w))];
  }

  // Writes four hex digits, so v must be below 0x10000. The letter case is chosen once for the
  // group: 0xE9 gives 00e9 or 00E9.
  std::string hex4(unsigned v) {
    static constexpr char lower[] = "0123456789abcdef", upper[] = "0123456789ABCDEF";
    const char* h = chance(50) ? lower : upper;
    return {h[(v >> 12) & 15], h[(v >> 8) & 15], h[(v >> 4) & 15], h[v & 15]};
  }

  // The length counts pieces, not bytes: an escape, a surrogate pair or a multi-byte character is
  // one piece.
  std::string stringLiteral(std::size_t maxLen = 12) {
    std::string out = "\"";
    std::size_t len = pick(maxLen + 1);
    for (std::size_t k = 0; k < len; ++k) {
      switch (pick(10)) {
        case 0: {
          static const char* esc[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
          out += esc[pick(std::size(esc))];
          break;
        }
        case 1: {
          unsigned v = static_cast<unsigned>(pick(0x10000));
          // A lone surrogate would make the oracle refuse the document, while the record test
          // needs valid ones, so a control character is written in its place.
          if (v >= 0xD800 && v <= 0xDFFF) v = static_cast<unsigned>(pick(0x20));
          out += "\\u" + hex4(v);
          break;
        }
        case 2: {
          // Picks a code point beyond the 16-bit range and writes it as a surrogate pair. For
          // 0x1F600 the remainder is 0xF600: its upper bits, 0x3D, give D83D, and its low ten
          // bits, 0x200, give DE00.
          unsigned c = 0x10000 + static_cast<unsigned>(pick(0x100000));
          c -= 0x10000;
          out += "\\u" + hex4(0xD800 + (c >> 10)) + "\\u" + hex4(0xDC00 + (c & 0x3FF));
          break;
        }
        case 3: {
          static const char* utf8[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "<", ">", "&",
                                       "\x7F"};
          out += utf8[pick(std::size(utf8))];
          break;
        }
        default: {
          char c = static_cast<char>(0x20 + pick(0x5F));
          // The range is 0x20 to 0x7E; these two characters would end the literal or start an
          // escape.
          if (c == '"' || c == '\\') c = 'q';
          out += c;
        }
      }
    }
    return out + "\"";
  }

  std::string number() {
    // Values on both sides of the 32-bit and 64-bit limits, and floats with integral values, which
    // integer fields must refuse.
    static const char* fixed[] = {"0",    "-0",   "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                                  "-9223372036854775809", "18446744073709551615", "123456789012345678901234567890",
                                  "1.5",  "-0.0", "1e5",  "2E-3",  "1.0",  "0.25e+2", "2147483647", "2147483648",
                                  "-2147483648", "-2147483649"};
    if (chance(40)) return fixed[pick(std::size(fixed))];
    std::string s = chance(30) ? "-" : "";
    s += std::to_string(pick(100000));
    if (chance(15)) s += "." + std::to_string(pick(1000));
    // With at most five leading digits and an exponent below 30 the number stays far from
    // overflowing a double, which the oracle would refuse.
    if (chance(10)) s += (chance(50) ? "e" : "E") + std::string(chance(50) ? "-" : "") + std::to_string(pick(30));
    return s;
  }

  std::string key() {
    // Besides the real names there are other letter cases, a near miss with a hyphen, and names
    // that belong to Inner or to nothing.
    static const char* keys[] = {"s", "S", "i", "I", "b", "B", "ob", "oB", "raw", "RAW", "list", "List", "olist",
                                 "table", "TABLE", "inner", "Inner", "small", "under_score", "Under_Score",
                                 "under-score", "n", "name", "zzz", "x"};
    if (chance(85)) return std::string("\"") + keys[pick(std::size(keys))] + "\"";
    return stringLiteral(4);
  }

  std::string value(int depth) {
    // At depth 0 only the seven scalar cases can be drawn, which ends the recursion; value(3)
    // nests at most three containers.
    switch (pick(depth > 0 ? 9 : 7)) {
      case 0:
        return "null";
      case 1:
        return chance(50) ? "true" : "false";
      case 2:
      case 3:
        return number();
      case 4:
      case 5:
      case 6:
        return stringLiteral();
      case 7:
        return array(depth - 1, [&] { return value(depth - 1); });
      default:
        return object(depth - 1, [&] { return value(depth - 1); });
    }
  }

  template <class F>
  std::string array(int, F element) {
    std::string out = "[" + ws();
    std::size_t n = pick(4);
    for (std::size_t k = 0; k < n; ++k) out += (k ? "," + ws() : "") + element() + ws();
    return out + "]";
  }

  template <class F>
  std::string object(int, F member) {
    std::string out = "{" + ws();
    std::size_t n = pick(5);
    for (std::size_t k = 0; k < n; ++k) out += (k ? "," + ws() : "") + key() + ws() + ":" + ws() + member() + ws();
    return out + "}";
  }

  // Values shaped for the Sample's fields most of the time, anything else
  // sometimes, so that both decoding and its type errors get exercised.
  std::string sampleValue() {
    switch (pick(8)) {
      case 0:
        return array(1, [&] { return chance(90) ? stringLiteral() : value(0); });
      case 1:
        return object(1, [&] { return chance(90) ? stringLiteral() : value(0); });
      case 2:
        return chance(80) ? (chance(50) ? "true" : "false") : value(1);
      default:
        return value(2);
    }
  }

  std::string sampleDocument() {
    std::string out = ws() + "{" + ws();
    std::size_t n = pick(9);
    for (std::size_t k = 0; k < n; ++k) {
      out += (k ? "," + ws() : "") + key() + ws() + ":" + ws() + sampleValue() + ws();
    }
    return out + "}" + ws();
  }

  // Makes one or two random edits: delete, insert, replace or cut off. The result may still be
  // valid JSON, for example when only a space or a digit was touched, so the test asks the oracle
  // instead of assuming a rejection.
  std::string mutate(std::string doc) {
    static const std::string syntax = "{}[],:\"\\ 0123456789eE.+-tfnulx\n";
    std::size_t edits = 1 + pick(2);
    for (std::size_t e = 0; e < edits && !doc.empty(); ++e) {
      std::size_t at = pick(doc.size());
      switch (pick(4)) {
        case 0:
          doc.erase(at, 1);
          break;
        case 1:
          doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at), syntax[pick(syntax.size())]);
          break;
        case 2:
          doc[at] = syntax[pick(syntax.size())];
          break;
        default:
          doc.resize(at);
      }
    }
    return doc;
  }
};

TEST(JsonOracle, SameDocumentsAcceptedAndRejected) {
  Gen g(20250307);
  int compared = 0, rejected = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = g.chance(20) ? g.value(3) : g.mutate(g.chance(50) ? g.value(3) : g.sampleDocument());
    Parsed p = oracleParse(doc);
    if (!p.ok && knownDifference(p.error)) continue;
    ++compared;
    rejected += p.ok ? 0 : 1;
    // Raw takes a value of any type, so a refusal here can only be about the text being JSON, not
    // about a field's type.
    auto ours = decode<Raw>(doc);
    ASSERT_EQ(ours.has_value(), p.ok) << "document: " << doc << "\noracle: " << p.error
                                      << "\nours: " << (ours ? "accepted" : ours.error().text());
    if (ours) {
      // The raw text parses to the same value.
      Parsed again = oracleParse(ours->text());
      ASSERT_TRUE(again.ok);
      // This compares members in order with duplicates, and floats by their literals, so text lost
      // or rearranged in the raw value is noticed.
      EXPECT_EQ(again.root, p.root) << doc;
    }
  }
  // The generator must produce plenty of both kinds for this to mean anything.
  EXPECT_GT(compared, 15000);
  EXPECT_GT(rejected, 3000);
  // Bounds the accepted side: with 16000 compared, the rejected must lie between 3001 and 12999,
  // leaving more than 3000 accepted.
  EXPECT_LT(rejected, compared - 3000);
}

TEST(JsonOracle, RecordsDecodeAsTheRulesSay) {
  Gen g(77);
  int decoded = 0, failed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = g.sampleDocument();
    Parsed p = oracleParse(doc);
    ASSERT_TRUE(p.ok) << "generator made invalid JSON: " << doc << "\n" << p.error;
    auto want = expected(p.root);
    auto got = decode<Sample>(doc);
    ASSERT_EQ(got.has_value(), want.has_value())
        << "document: " << doc << "\nours: " << (got ? "decoded" : got.error().text());
    if (!got) {
      ++failed;
      continue;
    }
    ++decoded;
    Sample mine = *got;
    Raw raw = mine.raw;
    // expected() leaves the record's raw member at its default, since the parse does not keep the
    // source text. The raw text is therefore taken out and compared through its own parse below.
    mine.raw = Raw();
    EXPECT_EQ(mine, want->first) << doc;
    if (want->second) {
      Parsed r = oracleParse(raw.text());
      ASSERT_TRUE(r.ok) << raw.text();
      EXPECT_EQ(r.root, *want->second) << doc;
    } else {
      // Without a raw member in the document, the field must report itself absent, which is not
      // the same as holding null.
      EXPECT_FALSE(raw.present()) << doc;
    }
  }
  EXPECT_GT(decoded, 2000);
  EXPECT_GT(failed, 2000);
}

TEST(JsonOracle, WrittenStringsParseBack) {
  Gen g(5);
  for (int round = 0; round < 5000; ++round) {
    // Arbitrary bytes, valid UTF-8 pieces among them.
    std::string s;
    std::size_t len = g.pick(40);
    for (std::size_t k = 0; k < len; ++k) {
      if (g.chance(30)) {
        static const char* utf8[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xE2\x80\xA9"};
        s += utf8[g.pick(std::size(utf8))];
      } else {
        s += static_cast<char>(g.pick(256));
      }
    }
    auto out = encode(s);
    ASSERT_TRUE(out.has_value());
    for (unsigned char c : *out) {
      // Control characters and these three must leave the writer as escapes, so none may appear as
      // a plain byte in the output.
      ASSERT_TRUE(c >= 0x20 && c != '<' && c != '>' && c != '&') << *out;
    }
    EXPECT_EQ(out->find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(out->find("\xE2\x80\xA9"), std::string::npos);
    auto back = nlohmann::json::parse(*out, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << *out;
    ASSERT_TRUE(back.is_string());
    // Valid UTF-8 comes back unchanged; each bad byte as U+FFFD.
    std::string want;
    for (std::size_t k = 0; k < s.size();) {
      auto c = static_cast<unsigned char>(s[k]);
      // The length the lead byte promises, or 0 for a byte that cannot start a sequence: a
      // continuation byte, 0xC0, 0xC1, or 0xF5 and above.
      std::size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c < 0xE0) ? 2 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xF0 && c < 0xF5) ? 4 : 0;
      bool valid = n > 0 && k + n <= s.size();
      // Single bytes below 0x80 skip the oracle: they are valid UTF-8, yet a quote, a backslash or
      // a control character would be refused inside a bare literal.
      if (valid && n > 1) {
        // Let the oracle judge the sequence on its own.
        valid = nlohmann::json::accept("\"" + s.substr(k, n) + "\"");
      }
      if (valid) {
        want += s.substr(k, n);
        k += n;
      } else {
        want += "\xEF\xBF\xBD";
        // Moves on by one byte, not by the promised length, so E2 82 followed by "A" gives two
        // U+FFFD and then the "A".
        ++k;
      }
    }
    EXPECT_EQ(back.get<std::string>(), want);
  }
}

TEST(JsonOracle, WrittenRecordsParseBackToTheSameValues) {
  Gen g(11);
  for (int round = 0; round < 3000; ++round) {
    std::string doc = g.sampleDocument();
    auto sample = decode<Sample>(doc);
    // Documents that do not decode are left to RecordsDecodeAsTheRulesSay, which checks the
    // failures too.
    if (!sample) continue;
    auto out = encode(*sample);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    Parsed p = oracleParse(*out);
    ASSERT_TRUE(p.ok) << *out << "\n" << p.error;
    auto want = expected(p.root);
    ASSERT_TRUE(want.has_value()) << *out;
    Sample mine = *sample;
    // Only the other members are compared here, as expected() returns the raw member's parse
    // separately.
    mine.raw = Raw();
    EXPECT_EQ(want->first, mine) << *out;
    // Members in declaration order, every one present.
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.root.members) keys.push_back(k);
    // Empty optionals must be written as well. They come out as null, the one value that
    // expected() turns back into an empty optional.
    EXPECT_EQ(keys, (std::vector<std::string>{"s", "i", "b", "ob", "raw", "list", "olist", "table", "inner", "small",
                                              "under_score"}));
  }
}

}  // namespace
}  // namespace tessary::protocol::json
