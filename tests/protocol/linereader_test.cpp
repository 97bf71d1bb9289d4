#include "protocol/linereader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/memstream.h"

namespace tessary::protocol {
namespace {

using namespace std::chrono_literals;

struct Result {
  std::vector<std::string> lines;
  tessary::Error end;
};

// Feeds `input` through an in-memory stream (closed after it) and collects
// every line until the reader stops.
Result readAll(const std::string& input, LineLimits limits = {}, std::size_t maxRead = SIZE_MAX) {
  MemStreamOptions opts;
  opts.maxRead = maxRead;
  auto [in, out] = MemPipe(opts, {});
  in->setReadDeadline(Clock::now() + 10s);
  EXPECT_FALSE(out->write(input));
  out->close();
  LineReader r(*in, limits);
  Result res;
  for (;;) {
    auto line = r.next();
    if (!line) {
      res.end = line.error();
      // Errors stick.
      auto again = r.next();
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(again.error(), res.end);
      }
      return res;
    }
    res.lines.emplace_back(*line);
  }
}

// The same through a LineFeed: `input` pushed in pieces of maxRead, every
// line taken after each piece, then the end.
Result feedAll(const std::string& input, LineLimits limits = {}, std::size_t maxRead = SIZE_MAX) {
  LineFeed f(limits);
  Result res;
  auto drain = [&]() -> bool {
    for (;;) {
      auto line = f.next();
      if (line) {
        res.lines.emplace_back(*line);
        continue;
      }
      if (line.error().is(ErrNoLineYet)) return false;
      res.end = line.error();
      auto again = f.next();
      EXPECT_FALSE(again.has_value());
      if (!again) {
        EXPECT_EQ(again.error(), res.end);
      }
      return true;
    }
  };
  for (std::size_t at = 0; at < input.size(); at += std::min(maxRead, input.size() - at)) {
    f.push(std::string_view(input).substr(at, maxRead));
    if (drain()) return res;
  }
  f.end();
  if (!drain()) ADD_FAILURE() << "no end after the end of the bytes";
  return res;
}

TEST(LineReader, Framing) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"\n\n", {"", ""}},
      {"a\r\r\n", {"a\r"}},
      {"final\r", {"final"}},
      {"", {}},
      {"\r\n", {""}},
      {"mid\rcr\n", {"mid\rcr"}},
      {"{\"id\":1}\n{\"id\":2}\n", {"{\"id\":1}", "{\"id\":2}"}},
  };
  for (std::size_t maxRead : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
    for (const auto& c : cases) {
      Result r = readAll(c.input, {}, maxRead);
      EXPECT_EQ(r.lines, c.lines) << c.input << " in reads of " << maxRead;
      EXPECT_TRUE(r.end.is(ErrEOF)) << r.end.text();
      Result fed = feedAll(c.input, {}, maxRead);
      EXPECT_EQ(fed.lines, c.lines) << c.input << " pushed in pieces of " << maxRead;
      EXPECT_TRUE(fed.end.is(ErrEOF)) << fed.end.text();
    }
  }
}

TEST(LineReader, LimitsWithSmallBuffer) {
  const LineLimits small{4, 16};
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    bool tooLong;
  };
  const std::string l15(15, 'x'), l16(16, 'y');
  const Case cases[] = {
      {l15 + "\n", {l15}, false},
      {l15, {l15}, false},                      // final line without LF
      {l16 + "\n", {}, true},                   // one byte more
      {l16, {}, true},                          // also at the end of the stream
      {std::string(14, 'z') + "\r\n", {std::string(14, 'z')}, false},
      {std::string(15, 'z') + "\r\n", {}, true},  // the CR counts
      {"ok\n" + l16 + "\nnever\n", {"ok"}, true},  // nothing of the long line, nothing after
      {l15 + "\n" + l15 + "\n" + l15 + "\n", {l15, l15, l15}, false},
  };
  for (std::size_t maxRead : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    for (const auto& c : cases) {
      Result r = readAll(c.input, small, maxRead);
      EXPECT_EQ(r.lines, c.lines) << c.input << " in reads of " << maxRead;
      EXPECT_TRUE(r.end.is(c.tooLong ? ErrLineTooLong : ErrEOF)) << c.input << ": " << r.end.text();
      Result fed = feedAll(c.input, small, maxRead);
      EXPECT_EQ(fed.lines, c.lines) << c.input << " pushed in pieces of " << maxRead;
      EXPECT_TRUE(fed.end.is(c.tooLong ? ErrLineTooLong : ErrEOF)) << c.input << ": " << fed.end.text();
    }
  }
}

TEST(LineReader, BufferDoublesFromInitialSize) {
  auto [in, out] = MemPipe();
  in->setReadDeadline(Clock::now() + 10s);
  ASSERT_FALSE(out->write("abc\n" + std::string(9, 'x') + "\n" + std::string(40, 'y') + "\n"));
  out->close();
  LineReader r(*in, {4, 64});
  ASSERT_EQ(r.next().value(), "abc");
  EXPECT_EQ(r.bufferSize(), 4u);
  ASSERT_EQ(r.next().value().size(), 9u);
  EXPECT_EQ(r.bufferSize(), 16u);
  ASSERT_EQ(r.next().value().size(), 40u);
  EXPECT_EQ(r.bufferSize(), 64u);
}

TEST(LineReader, SixteenMebibyteBoundary) {
  constexpr std::size_t kMax = 16 * 1024 * 1024;
  {
    Result r = readAll(std::string(kMax - 1, 'a') + "\nafter\n");
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].size(), kMax - 1);
    EXPECT_EQ(r.lines[1], "after");
    EXPECT_TRUE(r.end.is(ErrEOF));
  }
  {
    Result r = readAll(std::string(kMax - 2, 'a') + "\r\n");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].size(), kMax - 2);
  }
  {
    Result r = readAll("first\n" + std::string(kMax, 'a') + "\nafter\n");
    EXPECT_EQ(r.lines, std::vector<std::string>{"first"});
    EXPECT_TRUE(r.end.is(ErrLineTooLong)) << r.end.text();
  }
}

TEST(LineReader, SixteenMebibyteBoundaryPushed) {
  constexpr std::size_t kMax = 16 * 1024 * 1024;
  Result ok = feedAll(std::string(kMax - 1, 'a') + "\nafter\n", {}, 65536);
  ASSERT_EQ(ok.lines.size(), 2u);
  EXPECT_EQ(ok.lines[0].size(), kMax - 1);
  EXPECT_EQ(ok.lines[1], "after");
  Result over = feedAll("first\n" + std::string(kMax, 'a') + "\nafter\n", {}, 65536);
  EXPECT_EQ(over.lines, std::vector<std::string>{"first"});
  EXPECT_TRUE(over.end.is(ErrLineTooLong)) << over.end.text();
}

// A stream's failure comes after the lines pushed before it, the final
// unterminated bytes among them, as a reader meets it after what it read.
TEST(LineReader, APushedFailureComesAfterTheLinesBeforeIt) {
  LineFeed f;
  f.push("one\ntwo");
  EXPECT_EQ(f.next().value(), "one");
  EXPECT_TRUE(f.next().error().is(ErrNoLineYet));
  f.fail(ErrClosedPipe);
  f.push("lost\n");
  auto line = f.next();
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().is(ErrClosedPipe));
  EXPECT_TRUE(f.next().error().is(ErrClosedPipe));
}

// A limit that cannot say yet is asked again at the next call, and the
// bytes already pushed wait for it: a raise then lets the line through;
// no raise ends reading as an over-long line.
TEST(LineReader, ALimitAskedLaterIsAskedAgain) {
  for (bool raise : {true, false}) {
    std::size_t answer = LineLimits::kAskLater;
    int asked = 0;
    LineLimits limits{4, 8, [&] {
                        ++asked;
                        return answer;
                      }};
    LineFeed f(limits);
    const std::string line(12, 'x');
    f.push(line + "\nnext\n");
    EXPECT_TRUE(f.next().error().is(ErrNoLineYet));
    EXPECT_TRUE(f.next().error().is(ErrNoLineYet));
    EXPECT_EQ(asked, 2);
    EXPECT_GT(f.waiting(), 0u);
    answer = raise ? 64 : 8;
    if (raise) {
      EXPECT_EQ(f.next().value(), line);
      EXPECT_EQ(f.next().value(), "next");
      EXPECT_TRUE(f.next().error().is(ErrNoLineYet));
      EXPECT_EQ(f.waiting(), 0u);
    } else {
      EXPECT_TRUE(f.next().error().is(ErrLineTooLong));
    }
  }
}

// Lines kept out of a feed stay whole while more is pushed.
TEST(LineReader, LinesKeptOutOfAFeedOutliveLaterPushes) {
  const std::string longLine(100, 'L');
  LineFeed f({16, 1024});
  std::vector<KeptLine> kept;
  const std::string input = "short\n" + longLine + "\nnext\n" + longLine + "2\r\nend";
  for (std::size_t at = 0; at < input.size(); at += 7) {
    f.push(std::string_view(input).substr(at, 7));
    while (auto line = f.next()) kept.push_back(f.keep());
  }
  f.end();
  while (auto line = f.next()) kept.push_back(f.keep());
  std::vector<std::string> texts;
  for (const auto& k : kept) texts.emplace_back(k.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"short", longLine, "next", longLine + "2", "end"}));
  EXPECT_LE(f.bufferSize(), 256u);
}

TEST(LineReader, ReadErrorEndsReading) {
  auto [in, out] = MemPipe();
  ASSERT_FALSE(out->write("one\ntwo"));
  in->close();
  LineReader r(*in);
  auto line = r.next();
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().is(ErrClosedPipe));
}

// Kept lines stay whole while reading goes on: short ones as copies, long
// ones in the buffer they were read into, the reader going on with the
// bytes that followed them in a buffer of its own.
TEST(LineReader, KeptLinesOutliveLaterReads) {
  const std::string longLine(100, 'L');
  const std::string input = "short\n" + longLine + "\nnext\n" + longLine + "2\r\nend";
  for (std::size_t maxRead : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
    MemStreamOptions opts;
    opts.maxRead = maxRead;
    auto [in, out] = MemPipe(opts, {});
    in->setReadDeadline(Clock::now() + 10s);
    ASSERT_FALSE(out->write(input));
    out->close();
    LineReader r(*in, {16, 1024});
    std::vector<KeptLine> kept;
    for (;;) {
      auto line = r.next();
      if (!line) {
        EXPECT_TRUE(line.error().is(ErrEOF));
        break;
      }
      kept.push_back(r.keep());
      EXPECT_EQ(kept.back().text, *line);
    }
    std::vector<std::string> texts;
    for (const auto& k : kept) texts.emplace_back(k.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"short", longLine, "next", longLine + "2", "end"})) << maxRead;
    EXPECT_LE(r.bufferSize(), 256u) << "the long lines' buffers went with them";
  }
}

// A line a little over the first buffer's size, read right after a much
// longer one, lies in the big buffer the long line left behind: keeping it
// must not keep that buffer too, or a queue of such lines holds many times
// its text.
TEST(LineReader, AKeptLineHoldsAtMostAboutTwiceItsSize) {
  const std::string huge(2100, 'H');
  const std::string medium(40, 'M');
  std::string input = huge + "\n";
  for (int i = 0; i < 20; ++i) input += medium + "\n";
  auto [in, out] = MemPipe({}, {});
  in->setReadDeadline(Clock::now() + 10s);
  ASSERT_FALSE(out->write(input));
  out->close();
  LineReader r(*in, {16, 8192});
  std::size_t n = 0;
  for (;;) {
    auto line = r.next();
    if (!line) {
      EXPECT_TRUE(line.error().is(ErrEOF));
      break;
    }
    KeptLine k = r.keep();
    ASSERT_EQ(k.text, *line);
    EXPECT_LE(k.capacity, 2 * k.text.size() + 16) << "line " << n << " of " << k.text.size() << " bytes";
    ++n;
  }
  EXPECT_EQ(n, 21u);
}

}  // namespace
}  // namespace tessary::protocol
