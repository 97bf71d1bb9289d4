#include "platform/security.h"

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

TEST(Security, TheDescriptorGrantsTheUserAloneWithoutInheritance) {
  EXPECT_EQ(ownerOnlyDescriptor("S-1-5-21-1004336348-1177238915-682003330-1001"),
            "D:P(A;;GA;;;S-1-5-21-1004336348-1177238915-682003330-1001)");
  EXPECT_EQ(ownerOnlyDescriptor(""), "D:P(A;;GA;;;)");
}

TEST(Security, OwnedDescriptorsNameTheUserAsOwner) {
  EXPECT_EQ(ownedOwnerOnlyDescriptor("S-1-5-21-1-2-3-1001"), "O:S-1-5-21-1-2-3-1001D:P(A;;GA;;;S-1-5-21-1-2-3-1001)");
}

}  // namespace
}  // namespace tessary::platform
