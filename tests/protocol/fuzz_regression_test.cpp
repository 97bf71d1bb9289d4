// Inputs kept from fuzzing, replayed through the same property checks the
// fuzz targets run (a violated property aborts this test with its reason).
// Add every input the fuzzer finds here once the fault is fixed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "checks.h"

namespace tessary::fuzz {
namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += s;
  return out;
}

// Lines for the decoder: the seeds plus shapes that stress it.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> cases = {
      "",
      "{}",
      "null",
      R"({"id":1,"op":"ping"})",
      R"({"id":9,"ok":false,"error":{"code":"busy","message":"another agent is connected"}})",
      R"({"id":3,"op":"printer.print","params":{"printer":"EPSON \u00e9","data":"G0AbYQFIZWxsbw0K\r\nG2QF"}})",
      R"({"ID":2,"Op":"x","OK":null,"event":"e","data":[1,2.5e3,"\ud83d\ude00",null,true]})",
      "{\"op\":\"\xFF\xC0\xAF\xED\xA0\x80\",\"params\":\"\xFF\"}",
      R"({"op":"a\u2028b<&>","params":{"data":"QQ="}})",
      R"({"op":"x","params":{"data":"Q\n===="}})",
      "{\"op\":\"x\",\"params\":" + repeat("[", 5000) + repeat("]", 5000) + "}",
      "{\"op\":\"x\",\"params\":" + repeat("{\"a\":", 3000) + "1" + repeat("}", 3000) + "}",
      R"({"op":"x","params":{ "a" :	[ 1 ,
 2 ] } })",
      R"({"op":"x","op":null,"id":-9223372036854775808})",
      R"({"op":"x","error":{"code":1}})",
  };
  return cases;
}

// Streams for the session: the seeds plus framing and matching corners.
const std::vector<std::string>& streams() {
  static const std::vector<std::string> cases = {
      "",
      "\n\n\r\n\r",
      "{\"id\":1,\"op\":\"echo\",\"params\":{\"a\":[1, 2]}}\n{\"id\":1,\"ok\":true,\"result\":\"pong\"}\n"
      "{\"op\":\"text\",\"params\":\"<&>\"}\n{\"id\":2,\"ok\":false}\n{\"id\":5,\"op\":\"fail\",\"params\":\"x\"}\n",
      "{\"id\":4,\"op\":\"x\"}\r\n\n{}\nnot json\n{\"id\":\"2\",\"op\":\"y\"}\n{\"id\":6,\"op\":\"z\"}",
      "{\"id\":1,\"ok\":true}\n{\"id\":1,\"ok\":true}\n{\"id\":2,\"ok\":true,\"error\":{\"code\":\"c\",\"message\":\"m\"}}\n",
      "{\"op\":\"echo\",\"params\":" + repeat("[", 2000) + repeat("]", 2000) + "}\n",
      "{\"op\":\"text\",\"params\":\"\xFF\xFE\"}\n{\"op\":\"echo\",\"params\":\"\\ud800\"}\n",
      "{\"op\":\"a\"}\n" + std::string(5000, 'x') + "\n{\"op\":\"never answered\"}\n",
      std::string(4095, ' ') + "\n{\"op\":\"b\"}",
      std::string(4096, ' ') + "\n{\"op\":\"c\"}",
  };
  return cases;
}

TEST(FuzzRegression, LineDecode) {
  for (const auto& line : lines()) checkLineDecode(line);
}

TEST(FuzzRegression, SessionRead) {
  for (bool onReactor : {false, true}) {
    SessionReadCheck check(false, onReactor);
    for (const auto& input : streams()) check(input);
  }
}

// A file of fuzz_finds/, whole; empty when it cannot be read (a failure).
std::string find(const std::string& name) {
  std::ifstream in(std::string(TESSARY_FUZZ_FINDS) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// As many requests as the queue holds and one in progress, sent at once:
// one that finds the queue full is refused as soon as it is read, ahead of
// the answers to the requests queued before it. As the fuzzer ran the
// find, whether any is refused depends on how far the answering task has
// got; with the answers held until the last byte has been read and a few
// more requests after it, the queue fills every time.
TEST(FuzzRegression, SessionReadQueueFull) {
  const std::string input = find("session-read-answer-order.bin");
  ASSERT_GT(input.size(), 2000u);
  for (bool onReactor : {false, true}) {
    SessionReadCheck check(false, onReactor);
    for (int k = 0; k < 10; ++k) check(input);
    SessionReadCheck held(true, onReactor);
    held(input);
    held(input + repeat("{\"id\":8,\"op\":\"x\"}\n{\"id\":9,\"op\":\"echo\",\"params\":1}\n", 3));
  }
}

}  // namespace
}  // namespace tessary::fuzz
