#include "base/error.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace tessary {
namespace {

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_EQ(e.code(), 0u);
}

TEST(Error, WrappedDistinguishedErrorIsStillRecognised) {
  const Error closed = Error::make("connection closed");
  Error once = Error::wrap("shutdown", closed);
  Error twice = Error::wrapAs("failed to start (" + once.text() + ")", once);
  EXPECT_EQ(twice.text(), "failed to start (shutdown: connection closed)");
  EXPECT_TRUE(twice.is(closed));
  EXPECT_TRUE(twice.is(once));
  // Same text, different identity: not the distinguished error.
  EXPECT_FALSE(Error::make("connection closed").is(closed));
  EXPECT_FALSE(closed.is(twice));
}

TEST(Error, SystemCodeSurvivesWrapping) {
  Error sys = Error::system(5);
  Error w = Error::wrap("create job object", sys);
  EXPECT_EQ(w.code(), 5u);
  EXPECT_EQ(w.text(), "create job object: " + sys.text());
  EXPECT_TRUE(w.cause() == sys);
}

TEST(Error, SystemTextHasNoTrailingNewlineAndFallsBack) {
  // Codes the system has no message for read "winapi error #N".
  EXPECT_EQ(systemErrorText(0x3FFFFFFFu), "winapi error #1073741823");
  std::string t = systemErrorText(2);
  ASSERT_FALSE(t.empty());
  EXPECT_NE(t.back(), '\n');
  EXPECT_NE(t.back(), '\r');
#ifdef _WIN32
  // The system's own text (its wording differs between Windows and Wine).
  EXPECT_NE(t.rfind("winapi error #", 0), 0u) << t;
#endif
}

// A call that failed without a code says so, not the system's text for 0
// (a success message); any code gives the system's error.
TEST(Error, FailedCallWithoutACodeSaysSo) {
  Error none = Error::wrap("create window", failedCall(0));
  EXPECT_EQ(none.text(), "create window: failed without an error code");
  EXPECT_TRUE(none.is(ErrFailedWithoutCode));
  EXPECT_EQ(none.code(), 0u);
  Error some = failedCall(1460);
  EXPECT_EQ(some.code(), 1460u);
  EXPECT_EQ(some.text(), systemErrorText(1460));
}

}  // namespace
}  // namespace tessary
