/*
 * Checks JSON decoding and encoding through records that describe their own members: a
 * `jsonFields()` list pairs each JSON name with a member pointer, and `decode<T>` and `encode` are
 * driven by it. The reading half runs a table of texts against one wide record, comparing the
 * whole decoded value or a fragment of the error message, then covers deep nesting, text borrowed
 * from the input, mixed tables and top-level values. The writing half compares exact output bytes,
 * since member order, omission, escaping and compaction are all part of what is expected. A final
 * round trip ties the halves together.
 */
#include "protocol/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary::protocol::json {
namespace {

// Nested record, used to check that a member which is itself a record is decoded by its own field
// list. Its equality operator is needed because the defaulted comparison of the enclosing record
// compares this member too.
struct Inner {
  std::string name;
  std::int64_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
  static constexpr auto jsonFields() { return fields(field("name", &Inner::name), field("n", &Inner::n)); }
};

// One member of every kind the link uses.
struct Sample {
  std::string s;
  std::int64_t i = 0;
  bool b = false;
  // Optional members tell an absent or null value from a present one that equals the default:
  // `"ob":false` gives an engaged optional holding false, while `"ob":null` gives nullopt. The
  // plain `b` above reads as false in both cases.
  std::optional<bool> ob;
  Raw raw;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> olist;
  std::map<std::string, std::string> table;
  std::optional<Inner> inner;
  // This and `byte` are narrower than 64 bits, so the range check must use the member's own type:
  // 2147483648 is a fine 64-bit integer but must be refused here, as must 256 and -1 for `byte`.
  std::int32_t small = 0;
  std::uint8_t byte = 0;
  std::string underScore;
  // The name is made of k and s because both have a non-ASCII character that folds to them, U+212A
  // (Kelvin sign) and U+017F (long s). A key written with those two must still reach this member.
  std::string ks;
  // Comparing every member means a case also fails when decoding touches a member that its text
  // never named. A new member takes part without further work, but its type must be comparable.
  friend bool operator==(const Sample&, const Sample&) = default;
  // The string given to `field` is the JSON name and need not match the C++ one: `underScore` is
  // read and written as `under_score`. A member left out of this list would be ignored by both
  // decoding and encoding.
  static constexpr auto jsonFields() {
    return fields(field("s", &Sample::s), field("i", &Sample::i), field("b", &Sample::b), field("ob", &Sample::ob),
                  field("raw", &Sample::raw), field("list", &Sample::list), field("olist", &Sample::olist),
                  field("table", &Sample::table), field("inner", &Sample::inner), field("small", &Sample::small),
                  field("byte", &Sample::byte), field("under_score", &Sample::underScore), field("ks", &Sample::ks));
  }
};

// Builds an expected record by applying `f` to a default one, so a case states just the members
// that its text should change.
template <class F>
Sample with(F f) {
  Sample s;
  f(s);
  return s;
}

// One row of the reading table. A row that expects success stops after `want`; a row that expects
// failure gives nullopt and then a fragment of the message.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Sample> want;  // nullopt: decoding must fail
  std::string errPart = {};    // part of the error's text
};

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, Decodes) {
  const ReadCase& c = GetParam();
  auto got = decode<Sample>(c.text);
  if (c.want) {
    // An ASSERT rather than an EXPECT, because the next line dereferences the result. The streamed
    // `error()` is evaluated only when the assertion fails, so it is not called on a result that
    // holds a value.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, *c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << "decoded although it should fail";
    // A substring search, so a row can pin the part of the message it cares about, such as `into
    // "small"`, without repeating the rest.
    EXPECT_NE(got.error().text().find(c.errPart), std::string::npos) << got.error().text();
  }
}

// Expected wherever the text leaves all members at their defaults: an empty object, a top-level
// null, `-0` for an integer, or nothing but unknown member names.
const Sample kEmpty;

// Invalid UTF-8 yields one U+FFFD per bad byte, not one per broken sequence: `\xE2\x82` becomes
// two and the encoded surrogate `\xED\xA0\x80` three. Literals such as `"\xFF" "b"` must stay
// split, because a hex escape takes in all hex digits that follow and would swallow the b. The
// lambda at the end turns a row's name into the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Json, ReadTable,
    ::testing::Values(
        // One value per text, whitespace around it.
        ReadCase{"whitespace_around", " \t\r\n{ }\r\n ", kEmpty},
        ReadCase{"empty_text", "", std::nullopt, "unexpected end of JSON input"},
        ReadCase{"only_whitespace", "  \n", std::nullopt, "unexpected end of JSON input"},
        ReadCase{"second_value", "{} {}", std::nullopt, "invalid character '{' after top-level value"},
        ReadCase{"bytes_after", "{\"s\":\"a\"}x", std::nullopt, "after top-level value"},
        ReadCase{"top_null_gives_defaults", "null", kEmpty},
        ReadCase{"top_array", "[]", std::nullopt, "cannot decode array into value of type object"},
        // Member names without letter case; underscores and hyphens exact.
        ReadCase{"letter_case", R"({"S":"a","I":5,"B":true,"UNDER_SCORE":"u"})", with([](Sample& s) {
                   s.s = "a";
                   s.i = 5;
                   s.b = true;
                   // Folding covers letters only. `UNDER_SCORE` keeps its underscore and matches,
                   // while `under-score` and `underscore` in the next row match no member and are
                   // skipped as unknown.
                   s.underScore = "u";
                 })},
        ReadCase{"hyphen_is_not_underscore", R"({"under-score":"x","underscore":"y"})", kEmpty},
        ReadCase{"kelvin_and_long_s_escaped", R"({"\u212a\u017f":"v"})", with([](Sample& s) { s.ks = "v"; })},
        ReadCase{"kelvin_and_long_s_raw", "{\"\xE2\x84\xAA\xC5\xBF\":\"v\"}", with([](Sample& s) { s.ks = "v"; })},
        ReadCase{"escaped_key", R"({"\u0073":"esc"})", with([](Sample& s) { s.s = "esc"; })},
        ReadCase{"other_letters_do_not_fold", "{\"\xEF\xBC\xB3\":\"fullwidth\"}", kEmpty},
        // Unknown members are skipped whatever they hold.
        ReadCase{"unknown_members", R"({"zzz":[1,{"a":[]},"x",-2.5e3,true,null],"s":"x","yyy":{}})",
                 with([](Sample& s) { s.s = "x"; })},
        ReadCase{"unknown_member_bad_syntax", R"({"zzz":[1,],"s":"x"})", std::nullopt,
                 "invalid character ']' looking for beginning of value"},
        // The last duplicate wins, decoded afresh.
        ReadCase{"duplicate_last_wins", R"({"s":"a","S":"b"})", with([](Sample& s) { s.s = "b"; })},
        ReadCase{"duplicate_null_last", R"({"i":1,"i":null})", kEmpty},
        ReadCase{"duplicate_record_not_merged", R"({"inner":{"name":"a","n":1},"inner":{"n":2}})",
                 with([](Sample& s) { s.inner = Inner{"", 2}; })},
        ReadCase{"duplicate_table_not_merged", R"({"table":{"a":"1"},"table":{"b":"2"}})",
                 with([](Sample& s) { s.table = {{"b", "2"}}; })},
        // Null: zero values, absent optionals, "null" for a raw value.
        ReadCase{"nulls",
                 R"({"s":null,"i":null,"b":null,"ob":null,"raw":null,"list":null,"olist":null,"table":null,"inner":null})",
                 with([](Sample& s) { s.raw = Raw("null"); })},
        ReadCase{"optional_present", R"({"ob":false,"olist":[],"inner":{}})", with([](Sample& s) {
                   s.ob = false;
                   // An empty array must give an engaged optional holding an empty list, which
                   // does not compare equal to nullopt. The same holds for `{}` and `inner` below,
                   // whose members then keep their defaults.
                   s.olist = std::vector<std::string>{};
                   s.inner = Inner{};
                 })},
        // Integers: only integer literals that fit.
        ReadCase{"int_max", R"({"i":9223372036854775807})",
                 with([](Sample& s) { s.i = std::numeric_limits<std::int64_t>::max(); })},
        ReadCase{"int_min", R"({"i":-9223372036854775808})",
                 with([](Sample& s) { s.i = std::numeric_limits<std::int64_t>::min(); })},
        ReadCase{"minus_zero", R"({"i":-0})", kEmpty},
        ReadCase{"int_overflow", R"({"i":9223372036854775808})", std::nullopt,
                 "cannot decode number 9223372036854775808 into \"i\" of type integer"},
        ReadCase{"int_fraction", R"({"i":1.0})", std::nullopt, "cannot decode number 1.0 into \"i\""},
        ReadCase{"int_exponent", R"({"i":1e2})", std::nullopt, "cannot decode number 1e2"},
        ReadCase{"int_quoted", R"({"i":"1"})", std::nullopt, "cannot decode string into \"i\" of type integer"},
        ReadCase{"int_bool", R"({"i":true})", std::nullopt, "cannot decode bool into \"i\""},
        ReadCase{"int_object", R"({"i":{}})", std::nullopt, "cannot decode object into \"i\""},
        ReadCase{"int_array", R"({"i":[]})", std::nullopt, "cannot decode array into \"i\""},
        ReadCase{"int32_fits", R"({"small":-2147483648})", with([](Sample& s) { s.small = INT32_MIN; })},
        ReadCase{"int32_overflow", R"({"small":2147483648})", std::nullopt, "into \"small\""},
        ReadCase{"uint8_overflow", R"({"byte":256})", std::nullopt, "into \"byte\""},
        ReadCase{"uint8_negative", R"({"byte":-1})", std::nullopt, "into \"byte\""},
        // Strings, booleans, records and lists only from their own kind.
        ReadCase{"string_from_number", R"({"s":1})", std::nullopt, "cannot decode number 1 into \"s\" of type string"},
        ReadCase{"bool_from_string", R"({"b":"true"})", std::nullopt, "cannot decode string into \"b\" of type bool"},
        ReadCase{"bool_from_number", R"({"ob":0})", std::nullopt, "into \"ob\" of type bool"},
        ReadCase{"record_from_array", R"({"inner":[]})", std::nullopt, "cannot decode array into \"inner\" of type object"},
        ReadCase{"list_from_object", R"({"list":{}})", std::nullopt, "cannot decode object into \"list\" of type array"},
        ReadCase{"list_element_type", R"({"list":["a",1]})", std::nullopt, "cannot decode number 1 into \"list\""},
        ReadCase{"nested_field_named", R"({"inner":{"n":"x"}})", std::nullopt, "into \"n\" of type integer"},
        ReadCase{"table_value_type", R"({"table":{"a":1}})", std::nullopt, "into \"table\" of type string"},
        // Tables keep keys exactly; the last duplicate wins.
        ReadCase{"table_keys", R"({"table":{"b":"2","a":"1","A":"x","a":"3"}})",
                 with([](Sample& s) { s.table = {{"A", "x"}, {"a", "3"}, {"b", "2"}}; })},
        // Strings: escapes, surrogates, invalid UTF-8.
        ReadCase{"escapes", R"({"s":"\"\\\/\b\f\n\r\t\u00e9\u20ac"})",
                 with([](Sample& s) { s.s = "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC"; })},
        ReadCase{"surrogate_pair", R"({"s":"\ud83d\ude00"})", with([](Sample& s) { s.s = "\xF0\x9F\x98\x80"; })},
        ReadCase{"lone_high_surrogate", R"({"s":"\ud83dx"})", with([](Sample& s) { s.s = "\xEF\xBF\xBDx"; })},
        ReadCase{"high_then_other_escape", R"({"s":"\ud83d\u0041"})", with([](Sample& s) { s.s = "\xEF\xBF\xBD" "A"; })},
        ReadCase{"lone_low_surrogate", R"({"s":"\ude00"})", with([](Sample& s) { s.s = "\xEF\xBF\xBD"; })},
        ReadCase{"two_high_surrogates", R"({"s":"\ud83d\ud83d\ude00"})",
                 with([](Sample& s) { s.s = "\xEF\xBF\xBD\xF0\x9F\x98\x80"; })},
        ReadCase{"escaped_nul", R"({"s":"a\u0000b"})", with([](Sample& s) { s.s = std::string("a\0b", 3); })},
        ReadCase{"valid_utf8_kept", "{\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
                 with([](Sample& s) { s.s = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; })},
        ReadCase{"invalid_byte", "{\"s\":\"a\xFF" "b\"}", with([](Sample& s) { s.s = "a\xEF\xBF\xBD" "b"; })},
        ReadCase{"truncated_sequence", "{\"s\":\"\xE2\x82\"}", with([](Sample& s) { s.s = "\xEF\xBF\xBD\xEF\xBF\xBD"; })},
        ReadCase{"overlong", "{\"s\":\"\xC0\xAF\"}", with([](Sample& s) { s.s = "\xEF\xBF\xBD\xEF\xBF\xBD"; })},
        ReadCase{"encoded_surrogate", "{\"s\":\"\xED\xA0\x80\"}",
                 with([](Sample& s) { s.s = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"; })},
        ReadCase{"above_max_code_point", "{\"s\":\"\xF4\x90\x80\x80\"}",
                 with([](Sample& s) { s.s = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"; })},
        ReadCase{"invalid_after_escape", "{\"s\":\"\\n\xFF\"}", with([](Sample& s) { s.s = "\n\xEF\xBF\xBD"; })},
        // Raw values keep their exact text.
        ReadCase{"raw_exact", "{\"raw\": { \"a\" : [1, 2.5e3, \"\\u00e9\xFF\"] } }",
                 with([](Sample& s) { s.raw = Raw("{ \"a\" : [1, 2.5e3, \"\\u00e9\xFF\"] }"); })},
        ReadCase{"raw_scalar", R"({"raw":-0.5E+2})", with([](Sample& s) { s.raw = Raw("-0.5E+2"); })},
        // Bad syntax.
        ReadCase{"trailing_comma", R"({"s":"a",})", std::nullopt, "looking for beginning of object key string"},
        ReadCase{"missing_colon", R"({"s" "a"})", std::nullopt, "invalid character '\"' after object key"},
        ReadCase{"missing_comma", R"({"s":"a" "i":1})", std::nullopt, "after object key:value pair"},
        ReadCase{"array_missing_comma", R"({"list":["a" "b"]})", std::nullopt, "after array element"},
        ReadCase{"control_char_in_string", "{\"s\":\"a\x01\"}", std::nullopt, "invalid character '\\x01' in string literal"},
        ReadCase{"raw_newline_in_string", "{\"s\":\"a\nb\"}", std::nullopt, "in string literal"},
        ReadCase{"bad_escape", R"({"s":"\q"})", std::nullopt, "in string escape code"},
        ReadCase{"bad_unicode_escape", R"({"s":"\u12g4"})", std::nullopt, "in \\u hexadecimal character escape"},
        ReadCase{"leading_zero", R"({"i":01})", std::nullopt, "invalid character '1' after object key:value pair"},
        ReadCase{"lone_minus", R"({"raw":-})", std::nullopt, "invalid character '}' in numeric literal"},
        ReadCase{"bare_decimal_point", R"({"raw":1.})", std::nullopt, "after decimal point in numeric literal"},
        ReadCase{"bare_exponent", R"({"raw":1e})", std::nullopt, "in exponent of numeric literal"},
        ReadCase{"plus_sign", R"({"raw":+1})", std::nullopt, "looking for beginning of value"},
        ReadCase{"bad_literal", R"({"b":tru})", std::nullopt, "in literal true (expecting 'e')"},
        ReadCase{"bad_null", R"({"s":nul})", std::nullopt, "in literal null (expecting 'l')"},
        ReadCase{"unterminated_string", R"({"s":"abc)", std::nullopt, "unexpected end of JSON input"},
        ReadCase{"unterminated_object", R"({"s":"abc")", std::nullopt, "unexpected end of JSON input"},
        ReadCase{"unterminated_raw", R"({"raw":[1,{"a":)", std::nullopt, "unexpected end of JSON input"},
        ReadCase{"single_quotes", R"({'s':'a'})", std::nullopt, "looking for beginning of object key string"},
        ReadCase{"nan", R"({"raw":NaN})", std::nullopt, "looking for beginning of value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRead, DeepRawValuesNeedNoRecursion) {
  // Nesting far beyond any call stack is still read (and rejected when
  // unbalanced) by the raw-value scanner.
  constexpr std::size_t depth = 1'000'000;
  // The brackets alone are a complete array nested a million deep. A reader that called itself
  // once per level would exhaust the stack here instead of returning a result.
  std::string deep = "{\"raw\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto ok = decode<Sample>(deep);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  // The raw text covers just the member's value, one million opening and one million closing
  // brackets, without the object around it.
  EXPECT_EQ(ok->raw.text().size(), 2 * depth);
  std::string objects = "{\"raw\":";
  for (std::size_t k = 0; k < 100'000; ++k) objects += "{\"a\":";
  // The 100,000 braces close the nested objects and the last one closes the outer object, so the
  // text is balanced.
  objects += "1" + std::string(100'000, '}') + "}";
  EXPECT_TRUE(decode<Sample>(objects).has_value());
  // One closing bracket short: the final `}` arrives while an array is still open.
  std::string unbalanced = "{\"raw\":" + std::string(depth, '[') + std::string(depth - 1, ']') + "}";
  EXPECT_FALSE(decode<Sample>(unbalanced).has_value());
  // The first `]` arrives while the innermost open bracket is `{`. Rejecting it requires
  // remembering the kind of each open level, which is checked here at 201 levels inside the raw
  // value.
  std::string mixed = "{\"raw\":" + std::string(200, '[') + "{" + std::string(200, ']') + "}";
  EXPECT_FALSE(decode<Sample>(mixed).has_value());
}

struct Print {
  std::string printer;
  // May be a view into the text given to `decode` instead of a copy, so that text must outlive the
  // record whenever `owned()` is false.
  TextRef data;
  static constexpr auto jsonFields() { return fields(field("printer", &Print::printer), field("data", &Print::data)); }
};

TEST(JsonRead, TextRefRefersIntoTheTextUnlessItMustChange) {
  struct Case {
    std::string text;
    std::string want;
    bool owned;
  };
  // The texts live in this array for the whole test, so views into them stay valid while they are
  // checked. A value can be borrowed only if its bytes appear unchanged in the input: `QU\/JD`
  // loses its backslash and `a\xFF` gets a replacement character, so both need storage of their
  // own.
  const Case cases[] = {
      {R"({"data":"QUJD"})", "QUJD", false},
      {"{\"data\":\"\xC3\xA9 long enough to pass eight bytes\"}", "\xC3\xA9 long enough to pass eight bytes", false},
      {R"({"data":"QU\/JD"})", "QU/JD", true},
      {"{\"data\":\"a\xFF\"}", "a\xEF\xBF\xBD", true},
      {R"({"data":""})", "", false},
      {R"({"data":null})", "", false},
  };
  for (const auto& c : cases) {
    auto p = decode<Print>(c.text);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->data.view(), c.want) << c.text;
    EXPECT_EQ(p->data.owned(), c.owned) << c.text;
    // Empty and null values have no bytes whose position could be checked, so they are left out.
    if (!c.owned && !c.want.empty()) {
      const char* begin = c.text.data();
      // Strictly greater than `begin`, since the opening brace, the key and the opening quote come
      // before the value.
      EXPECT_TRUE(p->data.view().data() > begin && p->data.view().data() < begin + c.text.size()) << c.text;
    }
  }
}

TEST(JsonRead, ValuesInMixedTables) {
  // Values of a mixed table choose their kind from the text: integers, strings, booleans and null
  // get kinds of their own, and the rest is kept as raw JSON text.
  auto t = decode<Table>(R"({"grace_ms":15000,"reason":"stop","on":true,"none":null,"f":1.5,"big":18446744073709551615,"list":[1, 2]})");
  ASSERT_TRUE(t.has_value()) << t.error().text();
  EXPECT_EQ((*t)["grace_ms"], Value(15000));
  EXPECT_EQ((*t)["reason"], Value("stop"));
  EXPECT_EQ((*t)["on"], Value(true));
  EXPECT_TRUE((*t)["none"].isNull());
  EXPECT_EQ((*t)["f"], Value(Raw("1.5")));
  // This is 2^64 - 1, beyond the largest signed 64-bit integer, so its digits are kept as raw text
  // rather than wrapped or rounded. The fraction above is kept as text as well.
  EXPECT_EQ((*t)["big"], Value(Raw("18446744073709551615")));
  EXPECT_EQ((*t)["list"], Value(Raw("[1, 2]")));
}

TEST(JsonRead, TopLevelScalarsAndLists) {
  EXPECT_EQ(decode<std::string>(R"("a\u003cb")").value(), "a<b");
  EXPECT_EQ(decode<std::int64_t>(" 42 ").value(), 42);
  EXPECT_EQ(decode<std::vector<std::string>>(R"(["x","y"])").value(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(decode<std::vector<std::string>>("[]").value(), std::vector<std::string>{});
  EXPECT_FALSE(decode<std::vector<std::string>>("[").has_value());
  // Whitespace around the value is dropped, but the space inside the brackets belongs to the raw
  // text and stays.
  EXPECT_EQ(decode<Raw>(" [1 ,2] ").value(), Raw("[1 ,2]"));
}

// ---- Writing -------------------------------------------------------------------

struct Out {
  std::int64_t id = 0;
  std::string name;
  // Omission looks at whether the optional is engaged and not at the value inside: false is
  // written as `"ok":false`, and only nullopt drops the member.
  std::optional<bool> ok;
  Raw raw;
  std::vector<std::string> list;
  std::optional<std::vector<std::string>> olist;
  std::string reason;
  std::uint64_t big = 0;
  static constexpr auto jsonFields() {
    // `Omit::Empty` drops a zero number, an empty string or an absent optional. Fields without it
    // are written even when empty, so a default record still gives `name`, `raw`, `list` and
    // `olist`.
    return fields(field("id", &Out::id, Omit::Empty), field("name", &Out::name), field("ok", &Out::ok, Omit::Empty),
                  field("raw", &Out::raw), field("list", &Out::list), field("olist", &Out::olist),
                  field("reason", &Out::reason, Omit::Empty), field("big", &Out::big, Omit::Empty));
  }
};

TEST(JsonWrite, RecordsInDeclarationOrderWithOmitRules) {
  struct Case {
    Out v;
    std::string want;
  };
  Out all;
  all.id = -7;
  all.name = "n";
  all.ok = false;
  // The keys are deliberately out of alphabetical order: raw text must come out in its own order,
  // unlike tables, which are sorted.
  all.raw = Raw("{\"z\":1,\"a\":2}");
  all.list = {"a", "b"};
  // A present but empty list is written as `[]`, while the absent one in the default record
  // becomes `null`.
  all.olist = std::vector<std::string>{};
  all.reason = "r";
  // The largest unsigned value, 18446744073709551615, would come out as -1 if it passed through a
  // signed integer on the way.
  all.big = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {Out{}, R"({"name":"","raw":null,"list":[],"olist":null})"},
      {all, R"({"id":-7,"name":"n","ok":false,"raw":{"z":1,"a":2},"list":["a","b"],"olist":[],"reason":"r","big":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    auto got = encode(c.v);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\nfeed\r\ttab\b\f", R"("line\nfeed\r\ttab\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"back\\slash/slash", R"("back\\slash/slash")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFF" "b\xC0\xAF", R"("a\ufffdb\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"long run of plain text that crosses many eight-byte blocks <", R"("long run of plain text that crosses many eight-byte blocks \u003c")"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in).value(), c.want) << c.in;
}

TEST(JsonWrite, TablesSortedByByteOrder) {
  // Expected order follows unsigned byte values: B (0x42), _ (0x5F), a (0x61), b (0x62), then
  // 0xC3. Comparing bytes as signed would put the accented key first.
  std::map<std::string, std::string> t{{"b", "1"}, {"a", "2"}, {"B", "3"}, {"\xC3\xA9", "4"}, {"_", "5"}};
  EXPECT_EQ(encode(t).value(), "{\"B\":\"3\",\"_\":\"5\",\"a\":\"2\",\"b\":\"1\",\"\xC3\xA9\":\"4\"}");
  Table shutdown{{"reason", "stop"}, {"grace_ms", 15000}};
  EXPECT_EQ(encode(shutdown).value(), R"({"grace_ms":15000,"reason":"stop"})");
  // One entry of each kind a mixed table can hold here. The raw entry loses its inner space on
  // writing, giving `[1,2]`.
  Table kinds{{"n", nullptr}, {"b", false}, {"r", Raw("[1, 2]")}, {"i", std::int64_t{-1}}};
  EXPECT_EQ(encode(kinds).value(), R"({"b":false,"i":-1,"n":null,"r":[1,2]})");
}

TEST(JsonWrite, RawValuesAreCheckedAndCompacted) {
  struct Case {
    std::string raw;
    std::string want;  // empty: encoding fails
  };
  // Compaction must know where strings begin and end. In the first row the space in `x y` stays
  // and the escaped quote does not close the string; in the second the backslash is itself
  // escaped, so the quote after it does. Empty raw text is written as `null`, while malformed
  // text, a second value or a bare newline inside a string makes encoding fail.
  const Case cases[] = {
      {" { \"a\" :\n [1,\t\"x y\\\" \\n\"] }\r\n", R"({"a":[1,"x y\" \n"]})"},
      {"\"with \\\\\"", R"("with \\")"},
      {"true", "true"},
      {"", "null"},
      {"{\"a\":}", ""},
      {"1 2", ""},
      {"[1,]", ""},
      {"\"\n\"", ""},
  };
  for (const auto& c : cases) {
    auto got = encode(Raw(c.raw));
    // No JSON value encodes to nothing, so an empty `want` can mark failure without hiding a
    // legitimate result.
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.raw;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(got.error().text().rfind("invalid raw JSON value: ", 0), 0u) << got.error().text();
    } else {
      ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(JsonWrite, EncodableKeepsItsOwnCopy) {
  std::string text = "first";
  // The braces matter: with parentheses this line would declare a function taking a parameter
  // named `text`.
  Encodable e{std::string_view(text)};
  // Changed after construction and before encoding, so an `Encodable` that held just the view
  // would not write `first`.
  text = "changed";
  std::string out;
  // `encodeTo` returns its error, so false means success here and true means failure below.
  ASSERT_FALSE(e.encodeTo(out));
  EXPECT_EQ(out, R"("first")");
  // Malformed raw text is accepted on construction, and the error comes out when it is encoded.
  Encodable bad(Raw("{"));
  out.clear();
  EXPECT_TRUE(static_cast<bool>(bad.encodeTo(out)));
}

TEST(JsonRoundTrip, DecodeOfEncodeGivesTheValueBack) {
  Sample s;
  // Mixes characters that are escaped on writing with a two-byte one that passes through, so
  // decoding has to undo the escapes exactly.
  s.s = "x<y>\n\xC3\xA9";
  s.i = -42;
  s.b = true;
  s.ob = false;
  // Already compact, because encoding strips whitespace from raw text: with a space after the
  // comma, the value read back would differ from the original.
  s.raw = Raw("[1,{\"a\":null}]");
  s.list = {"", "a"};
  s.olist = std::vector<std::string>{"z"};
  s.table = {{"k", "v"}, {"A", "B"}};
  s.inner = Inner{"in", 3};
  s.small = -5;
  // The largest value this member can hold, just below the 256 that the reading table expects to
  // be refused.
  s.byte = 255;
  s.underScore = "u";
  s.ks = "k";
  auto text = encode(s);
  ASSERT_TRUE(text.has_value());
  auto back = decode<Sample>(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace tessary::protocol::json
