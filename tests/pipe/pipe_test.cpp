#include "pipe/pipe.h"

#include <gtest/gtest.h>

namespace tessary::pipe {
namespace {

TEST(Pipe, NewPathsAreRandomAndWellFormed) {
  std::string a = newPipePath(), b = newPipePath();
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    ASSERT_EQ(p.size(), std::string("\\\\.\\pipe\\tessary-").size() + 32) << p;
    EXPECT_EQ(p.rfind("\\\\.\\pipe\\tessary-", 0), 0u) << p;
    EXPECT_EQ(p.find_first_not_of("0123456789abcdef", p.size() - 32), std::string::npos) << p;
  }
}

}  // namespace
}  // namespace tessary::pipe
