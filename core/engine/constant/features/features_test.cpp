#include "core/engine/constant/features/features.h"

#include <gtest/gtest.h>

namespace core::constant::features {
namespace {

TEST(Features, BuildFacts) {
#if defined(__x86_64__)
    EXPECT_EQ(Amd64Level(), "v1");
#endif
    EXPECT_EQ(ArmVariant(), "");
    EXPECT_EQ(MipsVariant(), "");
}

TEST(Features, VersionPassesEveryOldWindowsThreshold) {
    // The dialer, for one, turns TCP Fast Open off below Windows 10 build 14393.
    EXPECT_EQ(WindowsMajorVersion(), 10u);
    EXPECT_GE(WindowsBuildNumber(), 14393u);
}

}  // namespace
}  // namespace core::constant::features
