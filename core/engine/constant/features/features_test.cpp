#include "core/engine/constant/features/features.h"

#include <string>

#include <sys/utsname.h>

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

TEST(Features, VersionComesFromTheKernelRelease) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    std::string want =
        std::to_string(WindowsMajorVersion()) + "." + std::to_string(WindowsMinorVersion()) + ".";
    EXPECT_EQ(std::string(u.release).rfind(want, 0), 0u) << u.release;
    EXPECT_GT(WindowsMajorVersion(), 0u);
    EXPECT_EQ(WindowsBuildNumber(), WindowsBuildNumber());
}

}  // namespace
}  // namespace core::constant::features
