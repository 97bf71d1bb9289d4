#include "platform/security.h"

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

TEST(Security, TheDescriptorGrantsTheUserAloneWithoutInheritance) {
  EXPECT_EQ(ownerOnlyDescriptor("S-1-5-21-1004336348-1177238915-682003330-1001"),
            "D:P(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)");
  EXPECT_EQ(ownerOnlyDescriptor(""), "D:P(A;;GA;;;)");
}

}  // namespace
}  // namespace tessary::platform
