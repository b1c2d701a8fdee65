#include "core/engine/component/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace core::memory {
namespace {

// The resident set that the kernel's own page count (/proc/self/statm) gives.
uint64_t StatmResident() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    in >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(Memory, OwnProcess) {
    auto before = GetMemoryInfo(getpid());
    ASSERT_TRUE(before.Ok()) << before.Err().Message();
    EXPECT_GT(before->RSS, 0u);
    EXPECT_GT(before->VMS, 0u);
    uint64_t statm = StatmResident();
    EXPECT_LT(before->RSS > statm ? before->RSS - statm : statm - before->RSS, 4u << 20);

    // 64 MiB touched: both counters grow by about that much.
    constexpr size_t kSize = 64 << 20;
    std::vector<char> block(kSize);
    std::memset(block.data(), 1, kSize);
    auto after = GetMemoryInfo(getpid());
    ASSERT_TRUE(after.Ok());
    EXPECT_GE(after->RSS, before->RSS + kSize / 2);
    EXPECT_GE(after->VMS, before->VMS + kSize / 2);
    EXPECT_EQ(block[kSize - 1], 1);
}

TEST(Memory, NoSuchProcess) {
    std::ifstream max("/proc/sys/kernel/pid_max");
    int32_t pidMax = 0;
    max >> pidMax;
    auto r = GetMemoryInfo(pidMax > 0 ? pidMax : 4194304);  // above every process id in use
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), "no such process");
}

}  // namespace
}  // namespace core::memory
