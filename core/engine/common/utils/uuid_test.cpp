/*
 * Checks the UUID functions through their visible results: the fixed bits of generated ids,
 * separation of parent and child after a fork, a known name-based value, and the spellings UUIDMap
 * reads or hashes. The fork test passes the child's id back through a pipe, because the child's
 * memory is not visible to the parent. The last test covers MapHash and GlobalID, comparing
 * results only within the running process.
 */
#include "core/engine/common/utils/uuid.h"

#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/engine/common/utils/map_hash.h"

namespace core::utils {
namespace {

TEST(UUID, NewUUIDV4HasVersionAndVariant) {
    std::set<UUID> seen;
    // At 16 ids per batch, 200 ids force several refills, so a repeat across batches would show as
    // well as one within a batch.
    for (int i = 0; i < 200; ++i) {
        UUID u = NewUUIDV4();
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
        std::string s = u.String();
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[14], '4');
        // Offset 19 is the first digit of byte 8. Its top bits are 10, which leaves only 8, 9, a
        // and b.
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Ids come from a batch of random bytes per thread; a forked child must not hand out the ones
// its parent will.
TEST(UUID, NewUUIDV4DiffersAcrossFork) {
    (void)NewUUIDV4();  // the batch is filled
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        UUID u = NewUUIDV4();
        // _exit skips the exit handlers and stream flushing inherited from the test process.
        _exit(write(p[1], u.bytes.data(), u.bytes.size()) == 16 ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of a
    // read that blocks forever.
    close(p[1]);
    UUID child;
    ASSERT_EQ(read(p[0], child.bytes.data(), child.bytes.size()), 16);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Without the refill in the child, this call would return the same 16 bytes, as both processes
    // would continue from one copied batch.
    EXPECT_NE(NewUUIDV4(), child);
}

TEST(UUID, NewUUIDV5MatchesPublishedValue) {
    // The DNS namespace and "www.example.com", a well-known name-based vector.
    auto dns = ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    ASSERT_TRUE(dns);
    EXPECT_EQ(NewUUIDV5(*dns, "www.example.com").String(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
}

TEST(UUID, UUIDMapReadsEveryForm) {
    const std::string canonical = "a3482e88-686a-4a58-8126-99c9df64b7bf";
    const char* forms[] = {
        "a3482e88-686a-4a58-8126-99c9df64b7bf",      "A3482E88-686A-4A58-8126-99C9DF64B7BF",
        "{a3482e88-686a-4a58-8126-99c9df64b7bf}",    "a3482e88686a4a58812699c9df64b7bf",
        "{a3482e88686a4a58812699c9df64b7bf}",        "urn:uuid:a3482e88-686a-4a58-8126-99c9df64b7bf",
        "urn:uuid:a3482e88686a4a58812699c9df64b7bf",
    };
    for (const char* f : forms) EXPECT_EQ(UUIDMap(f).String(), canonical) << f;
}

TEST(UUID, UUIDMapHashesEverythingElse) {
    // Several of these have an accepted length and fail later: the upper-case prefix gives 45
    // characters, and the last text has 36 but no dash at offset 13.
    const char* others[] = {
        "",
        "my-password",
        "a3482e88-686a-4a58-8126-99c9df64b7b",     // 35 characters
        "a3482e88_686a-4a58-8126-99c9df64b7bf",    // wrong separator
        "g3482e88-686a-4a58-8126-99c9df64b7bf",    // not a digit
        "(a3482e88-686a-4a58-8126-99c9df64b7bf)",  // wrong braces
        "URN:UUID:a3482e88-686a-4a58-8126-99c9df64b7bf",
        "a3482e88-686a4a58-8126-99c9df64b7bf-",
    };
    for (const char* t : others) {
        UUID u = UUIDMap(t);
        EXPECT_EQ(u, NewUUIDV5(UUID{}, t)) << t;
        EXPECT_EQ(u.bytes[6] >> 4, 5) << t;
        EXPECT_EQ(u, UUIDMap(t)) << t;
    }
    EXPECT_NE(UUIDMap("a"), UUIDMap("b"));
}

TEST(MapHash, StableWithinProcessAndGlobalIDIsItsBytes) {
    EXPECT_EQ(MapHash("127.0.0.1:5353"), MapHash("127.0.0.1:5353"));
    EXPECT_NE(MapHash("127.0.0.1:5353"), MapHash("127.0.0.1:5354"));
    uint64_t h = MapHash("src");
    auto id = GlobalID("src");
    // The bytes are stored lowest first: a hash ending in 0x0102 gives id[0] = 0x02 and id[1] =
    // 0x01.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<uint8_t>(h >> (8 * i)));
}

}  // namespace
}  // namespace core::utils
