/*
 * Pins down the one-line JSON message format from both directions. Table cases pass through
 * decodeLine and then classify, while built messages go through encodeLine and are compared byte
 * for byte. Further tests take wire errors into the program's general error type and back, and
 * check the text that Errorf builds. The last test feeds the same lines to decodeLine and
 * receiveLine, so that the two readers cannot drift apart.
 */
#include "protocol/message.h"

#include <gtest/gtest.h>

#include "protocol/session.h"

namespace tessary::protocol {
namespace {

// The defaults let a row stop early: a refused line needs nothing after `decodes`, since the test
// returns before comparing the rest. For a line that decodes, they state what an absent id or op
// must give: 0 and an empty string.
struct DecodeCase {
  const char* name;
  std::string line;
  bool decodes;
  Kind kind = Kind::Other;
  std::int64_t id = 0;
  std::string op = {};
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, Classifies) {
  const DecodeCase& c = GetParam();
  auto m = decodeLine(c.line);
  // The conditional picks the error's text only when there is an error, because a decoded line has
  // none to read.
  ASSERT_EQ(m.has_value(), c.decodes) << (m ? std::string("decoded") : m.error().text());
  // A line refused as expected ends here; the checks below dereference the message.
  if (!m) return;
  EXPECT_EQ(classify(*m), c.kind);
  EXPECT_EQ(m->ID, c.id);
  EXPECT_EQ(m->Op, c.op);
}

// The rows fix an order of precedence: a non-empty op makes a request even beside ok, otherwise a
// boolean ok makes a response, and everything else is Other. So {"op":"","ok":true} is a response.
// A null ok counts as absent, but a wrongly typed field refuses the whole line, and an id written
// 1.0 is refused although its value is whole.
INSTANTIATE_TEST_SUITE_P(
    Message, DecodeTable,
    ::testing::Values(DecodeCase{"request", R"({"id":1,"op":"ping"})", true, Kind::Request, 1, "ping"},
                      DecodeCase{"keys_in_field_name_case", R"({"ID":3,"Op":"x","OK":true})", true, Kind::Request, 3, "x"},
                      DecodeCase{"op_and_ok_is_request", R"({"id":2,"op":"x","ok":true})", true, Kind::Request, 2, "x"},
                      DecodeCase{"request_without_id", R"({"op":"ping"})", true, Kind::Request, 0, "ping"},
                      DecodeCase{"response_true", R"({"id":4,"ok":true,"result":{}})", true, Kind::Response, 4},
                      DecodeCase{"response_false", R"({"id":4,"ok":false})", true, Kind::Response, 4},
                      DecodeCase{"ok_null_ignored", R"({"id":4,"ok":null})", true, Kind::Other, 4},
                      DecodeCase{"empty_object_ignored", "{}", true, Kind::Other},
                      DecodeCase{"neither_op_nor_ok", R"({"id":9,"result":1})", true, Kind::Other, 9},
                      DecodeCase{"event_ignored", R"({"event":"x","data":{"a":1}})", true, Kind::Other},
                      DecodeCase{"empty_op_is_not_request", R"({"op":"","ok":true})", true, Kind::Response},
                      DecodeCase{"string_id_dropped", R"({"id":"5","op":"ping"})", false},
                      DecodeCase{"fraction_id_dropped", R"({"id":1.0,"op":"ping"})", false},
                      DecodeCase{"number_op_dropped", R"({"op":5})", false},
                      DecodeCase{"string_ok_dropped", R"({"ok":"true"})", false},
                      DecodeCase{"error_not_object_dropped", R"({"ok":false,"error":"busy"})", false},
                      DecodeCase{"empty_line_dropped", "", false},
                      DecodeCase{"not_json_dropped", "hello", false},
                      DecodeCase{"bytes_after_dropped", R"({"op":"ping"} x)", false},
                      DecodeCase{"array_dropped", "[]", false},
                      DecodeCase{"null_line_is_nothing", "null", true, Kind::Other}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Message, DecodedFields) {
  auto m = decodeLine(
      R"({"id":2,"ok":false,"result":[1, 2],"error":{"code":"busy","message":"m","extra":1},"params":null,"event":"e","data":"d"})");
  ASSERT_TRUE(m.has_value());
  // OK has three states, so this checks for a false that was present, not merely for something
  // that isn't true.
  EXPECT_EQ(m->OK, std::optional<bool>(false));
  // Result keeps the sender's exact text, including the space after the comma.
  EXPECT_EQ(m->Result.text(), "[1, 2]");
  EXPECT_EQ(m->Params.text(), "null");
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. The unknown member "extra" in the error is ignored.
  EXPECT_EQ(m->Error, (Error{"busy", "m"}));
  EXPECT_EQ(m->Event, "e");
  EXPECT_EQ(m->Data.text(), "\"d\"");

  // A null error means no error, unlike the null params above, which stay present as the text
  // "null".
  auto none = decodeLine(R"({"id":2,"ok":true,"error":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Error.has_value());
  EXPECT_FALSE(none->Result.present());
  EXPECT_FALSE(none->Params.present());
}

TEST(Message, EncodesOneCompactLine) {
  struct Case {
    Message m;
    std::string want;
  };
  Message ping;
  ping.ID = 1;
  ping.Op = "ping";
  Message success;
  success.ID = 7;
  success.OK = true;
  success.Result = json::Raw("{}");
  Message busy;
  busy.ID = 9;
  busy.OK = false;
  busy.Error = Error{"busy", "another agent is connected"};
  Message noID;
  noID.OK = true;
  noID.Result = json::Raw("{}");
  Message all;
  all.ID = -1;
  all.Op = "op";
  // Raw values are compacted on encoding: the spaces and the line feed here must vanish, giving
  // {"a":1}, or the message would spread over two lines.
  all.Params = json::Raw("{ \"a\" :\n 1 }");
  all.OK = true;
  all.Result = json::Raw("2");
  // A line feed inside a string can't be dropped like white space; it goes out as the escape \n.
  all.Error = Error{"c", "line\nbreak"};
  all.Event = "ev";
  all.Data = json::Raw("null");
  const Case cases[] = {
      {ping, "{\"id\":1,\"op\":\"ping\"}\n"},
      {success, "{\"id\":7,\"ok\":true,\"result\":{}}\n"},
      {busy, "{\"id\":9,\"ok\":false,\"error\":{\"code\":\"busy\",\"message\":\"another agent is connected\"}}\n"},
      {noID, "{\"ok\":true,\"result\":{}}\n"},
      {Message{}, "{}\n"},
      {all,
       "{\"id\":-1,\"op\":\"op\",\"params\":{\"a\":1},\"ok\":true,\"result\":2,\"error\":{\"code\":\"c\",\"message\":"
       "\"line\\nbreak\"},\"event\":\"ev\",\"data\":null}\n"},
  };
  for (const auto& c : cases) {
    auto line = encodeLine(c.m);
    ASSERT_TRUE(line.has_value()) << line.error().text();
    EXPECT_EQ(*line, c.want);
    // The first line feed must also be the last byte, as the peer splits its input there. For
    // "{}\n" that is position 2 of size 3.
    EXPECT_EQ(line->find('\n'), line->size() - 1);
  }
  Message bad;
  bad.Op = "x";
  // Cut-off raw JSON must make encoding fail, not reach the line as it stands.
  bad.Params = json::Raw("{");
  EXPECT_FALSE(encodeLine(bad).has_value());
}

TEST(WireError, TextFormAndRecoveryAfterWrapping) {
  Error e{"unauthorized", "wrong token"};
  EXPECT_EQ(e.text(), "unauthorized: wrong token");
  tessary::Error asErr = e.asError();
  EXPECT_EQ(asErr.text(), "unauthorized: wrong token");
  // The wrapped text no longer starts with the code: splitting it at the first ": " would give
  // "ping". The wire error must therefore be found through the wrapped cause.
  tessary::Error wrapped = tessary::Error::wrap("ping", tessary::Error::wrapAs("failed (" + asErr.text() + ")", asErr));
  EXPECT_EQ(wrapped.text(), "ping: failed (unauthorized: wrong token)");
  EXPECT_EQ(Error::from(wrapped), e);
  EXPECT_EQ(Error::from(asErr), e);
  // A peer may send any code, even one holding the separator.
  Error odd{"a: b", ": c"};
  // The text here is "a: b: : c", which split at its first separator would give code "a". Only a
  // code and message carried apart from the text survive the round trip.
  EXPECT_EQ(Error::from(odd.asError()), odd);
  // Text that merely looks like "code: message" is not enough to make a wire error.
  EXPECT_EQ(Error::from(tessary::Error::make("busy: another agent is connected")), std::nullopt);
  EXPECT_EQ(Error::from(ErrClosed), std::nullopt);
  EXPECT_EQ(Error::from(tessary::Error()), std::nullopt);
}

TEST(WireError, Errorf) {
  struct Case {
    Error got;
    std::string code, message;
  };
  // A mismatch between format and arguments doesn't fail but leaves a mark in the message:
  // %!s(MISSING) for a verb without an argument, %!(EXTRA 5) for an argument without a verb. A
  // wire error given to %v appears as its "code: message" text.
  const Case cases[] = {
      {Errorf(CodeUnknownOp, "%s isn't supported", "PING"), "unknown_op", "PING isn't supported"},
      {Errorf(CodeUnsupportedProtocol, "this supervisor speaks protocol %d", 1), "unsupported_protocol",
       "this supervisor speaks protocol 1"},
      {Errorf(CodeBadRequest, "hello: %v", tessary::Error::make("unexpected end of JSON input")), "bad_request",
       "hello: unexpected end of JSON input"},
      {Errorf(CodeInternal, "encoding the result: %v", Error{"a", "b"}), "internal", "encoding the result: a: b"},
      {Errorf(CodeBusy, "another agent is connected"), "busy", "another agent is connected"},
      {Errorf(CodeInternal, "100%% %s", std::string("done")), "internal", "100% done"},
      {Errorf(CodeInternal, "%s and %s", "one"), "internal", "one and %!s(MISSING)"},
      {Errorf(CodeInternal, "x", 5), "internal", "x%!(EXTRA 5)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.Code, c.code);
    EXPECT_EQ(c.got.Message, c.message);
  }
}

// What the session reads (the raw values left in the line) follows the same
// rules as a decoded Message, line for line.
TEST(Message, ReceivedLinesFollowTheMessageRules) {
  const std::string lines[] = {
      R"({"id":7,"op":"printer.print","params":{"data":"aGk="}})",
      R"({"ID":2,"OK":true,"Result":[1, 2]})",
      R"({"id":3,"ok":false,"error":{"code":"busy","message":"m"}})",
      R"({"op":"x","event":5})",
      R"({"id":"7","op":"ping"})",
      R"({"op":"ping","params":null})",
      R"({"ok":null})",
      R"({"event":"e","data":{"a":1}})",
      "not json",
      "",
      R"({"id":1,"op":"a"} trailing)",
  };
  for (const auto& line : lines) {
    auto m = decodeLine(line);
    auto r = receiveLine(line);
    // Both readers must accept or refuse the same lines. A difference stops the test, since one of
    // the two would have no value to compare.
    ASSERT_EQ(m.has_value(), r.has_value()) << line;
    if (!m) continue;
    EXPECT_EQ(classify(*m), classify(*r)) << line;
    EXPECT_EQ(m->ID, r->ID) << line;
    EXPECT_EQ(m->Op, r->Op) << line;
    // Compares the raw text, so params given as null and params left out must look the same to
    // both readers.
    EXPECT_EQ(m->Params.text(), r->Params.view()) << line;
    if (classify(*m) == Kind::Response) {
      // The received line becomes a Message only here, so this also checks that its raw result and
      // error convert to what decodeLine gives directly.
      Message resp = r->response();
      EXPECT_EQ(resp.OK, m->OK) << line;
      EXPECT_EQ(resp.Result, m->Result) << line;
      EXPECT_EQ(resp.Error, m->Error) << line;
    }
  }
}

}  // namespace
}  // namespace tessary::protocol
