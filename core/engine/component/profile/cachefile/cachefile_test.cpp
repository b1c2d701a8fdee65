/*
 * Exercises the cache file inside one process, from the public operations down to the bytes of a
 * stored record. Most tests open a file in a fresh directory through initCache, act on it, and
 * check both what reads back and what was logged. Tests that need old, equal-timed or broken
 * records first write them straight into the store with Fill, which must let go of the file before
 * initCache opens it. The record tests need no file, and one test runs a CacheFile that has no
 * store at all.
 */
#include "core/engine/component/profile/cachefile/cachefile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/engine/component/profile/cachefile/store.h"
#include "core/engine/component/profile/profile.h"
#include "core/engine/log/log.h"
#include "tests/support/log_lines.h"
#include "tests/support/peer.h"

namespace core::cachefile {
namespace {

namespace fs = std::filesystem;
using tests::support::LogLines;
using namespace std::chrono_literals;
using namespace std::string_literals;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

utils::HashType Hash(std::string_view content) { return utils::MakeHash(content); }

// GoogleTest builds a new fixture for each test, so no records carry over between them. The
// directory is a member, so it outlives the CacheFile objects local to a test body.
class CacheFileTest : public ::testing::Test {
  protected:
    std::string Path() const { return (dir_.Path() / "cache.db").string(); }
    tests::support::TempDir dir_;
};

// Fills the file at path with records written straight into the store, in one commit.
void Fill(const std::string& path, Bucket b,
          const std::vector<std::pair<std::string, std::string>>& records) {
    // Going below CacheFile skips its key and payload limits, its eviction and its own time
    // stamps, so a test can choose the times and plant bytes that do not decode. The lock is taken
    // first because Store::Open takes it over; both end with the local store when Fill returns.
    auto lock = FileLock::Acquire(path, 1s);
    ASSERT_TRUE(lock.Ok()) << lock.Err().Message();
    auto store = Store::Open(path, std::move(*lock));
    ASSERT_TRUE(store.Ok()) << store.Err().Message();
    Error err = (*store)->Batch([&](Txn& t) -> Error {
        for (const auto& [k, v] : records) {
            // The first refused record ends the batch with its error, which the assertion after
            // the batch then reports.
            if (Error e = t.Put(b, k, v)) return e;
        }
        return {};
    });
    ASSERT_FALSE(err) << err.Message();
}

// Gives the encoded record as a string because Fill takes keys and values alike as strings. The
// size counts payload bytes only, not the msgpack around them.
std::string StorageRecord(size_t size, TimePoint time) {
    std::vector<uint8_t> v = EncodeStorageData({std::vector<uint8_t>(size, 'x'), time});
    return {v.begin(), v.end()};
}

TEST_F(CacheFileTest, EveryBucketSurvivesReopening) {
    // The time has a fraction of 123456789 ns, so the equality check after reopening fails if
    // storing rounds to micro- or milliseconds.
    EtagWithHash etag{Hash("payload"), "W/\"1\"", TimePoint(1700000000123456789ns)};
    {
        // The inner scope destroys this CacheFile before the second initCache, so the checks below
        // see what reached the file and not state kept in memory.
        auto c = initCache(Path());
        ASSERT_TRUE(c->IsOpen());
        c->SetSelected("Proxy", "node-a");
        c->SetSelected("Auto", "node-b");
        c->SetETagWithHash("https://example.test/rules.yaml", etag);
        c->SetSubscriptionInfo("provider", "upload=1; download=2; total=3; expire=4");
        c->SetStorage("ui", Bytes("{\"theme\":\"dark\"}"));
        c->FakeIpStore().PutByHost("a.test", IP("198.18.0.3"));
        c->FakeIpStore().PutByIP(IP("198.18.0.3"), "a.test");
        c->FakeIpStore6().PutByHost("b.test", IP("fc00::5"));
        c->FakeIpStore6().PutByIP(IP("fc00::5"), "b.test");
    }
    auto c = initCache(Path());
    ASSERT_TRUE(c->IsOpen());
    EXPECT_EQ(c->SelectedMap(),
              (std::map<std::string, std::string>{{"Auto", "node-b"}, {"Proxy", "node-a"}}));
    EXPECT_EQ(c->GetETagWithHash("https://example.test/rules.yaml"), etag);
    EXPECT_EQ(c->GetSubscriptionInfo("provider"), "upload=1; download=2; total=3; expire=4");
    EXPECT_EQ(c->GetStorage("ui"), Bytes("{\"theme\":\"dark\"}"));
    EXPECT_EQ(c->FakeIpStore().GetByHost("a.test"), IP("198.18.0.3"));
    EXPECT_EQ(c->FakeIpStore().GetByIP(IP("198.18.0.3")), "a.test");
    EXPECT_EQ(c->FakeIpStore6().GetByHost("b.test"), IP("fc00::5"));
    EXPECT_EQ(c->FakeIpStore6().GetByIP(IP("fc00::5")), "b.test");
    // The two families keep to their own buckets.
    EXPECT_FALSE(c->FakeIpStore6().GetByHost("a.test"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator{}),
              1);  // no lock file
}

TEST_F(CacheFileTest, AbsentValues) {
    auto c = initCache(Path());
    EXPECT_EQ(c->GetETagWithHash("https://never.test/"), EtagWithHash{});
    EXPECT_FALSE(c->GetETagWithHash("https://never.test/").Hash.IsValid());
    EXPECT_EQ(c->GetSubscriptionInfo("none"), "");
    EXPECT_FALSE(c->GetStorage("none"));
    EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{}));
    EXPECT_FALSE(c->FakeIpStore().GetByHost("none.test"));
    EXPECT_FALSE(c->FakeIpStore().GetByIP(IP("198.18.0.9")));
    c->DeleteStorage("none");  // nothing to delete, nothing logged
}

// The switch stops writes as well as reads: "b" is dropped while it is off, so "a" is still there
// once it is on again.
TEST_F(CacheFileTest, StoreSelectedSwitch) {
    auto c = initCache(Path());
    c->SetSelected("Proxy", "a");
    profile::StoreSelected = false;
    c->SetSelected("Proxy", "b");
    EXPECT_FALSE(c->SelectedMap());
    // The switch is a global shared by every test in the process, so it has to be on again before
    // this test ends.
    profile::StoreSelected = true;
    EXPECT_EQ(c->SelectedMap(), (std::map<std::string, std::string>{{"Proxy", "a"}}));
}

TEST_F(CacheFileTest, FakeIPMappings) {
    auto c = initCache(Path());
    FakeIpStore s = c->FakeIpStore();
    s.PutByHost("mapped.test", IP("::ffff:198.18.0.1"));
    EXPECT_EQ(s.GetByHost("mapped.test"), IP("::ffff:198.18.0.1"));  // stays IPv6
    s.PutByHost("invalid.test", netip::Addr());
    EXPECT_FALSE(s.GetByHost("invalid.test"));  // stored as an empty value
    s.PutByIP(IP("198.18.0.2"), "");
    EXPECT_EQ(s.GetByIP(IP("198.18.0.2")), "");  // found, with an empty host

    // Both directions are stored, since DelByIP finds the host to delete through the address key's
    // value.
    s.PutByHost("gone.test", IP("198.18.0.4"));
    s.PutByIP(IP("198.18.0.4"), "gone.test");
    s.DelByIP(IP("198.18.0.4"));
    EXPECT_FALSE(s.GetByIP(IP("198.18.0.4")));
    EXPECT_FALSE(s.GetByHost("gone.test"));

    // Keys carry no direction: a four-byte host name is the key of the address with those bytes.
    s.PutByIP(IP("97.98.99.100"), "x.test");
    EXPECT_EQ(s.GetByIP(IP("97.98.99.100")), "x.test");
    s.PutByHost("abcd", IP("198.18.0.7"));
    EXPECT_EQ(s.GetByIP(IP("97.98.99.100")), "\xc6\x12\x00\x07"s);

    c->FakeIpStore6().PutByHost("v6.test", IP("fc00::1"));
    // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the flush
    // succeeded.
    ASSERT_FALSE(s.FlushFakeIP());
    EXPECT_FALSE(s.GetByHost("mapped.test"));
    EXPECT_EQ(c->FakeIpStore6().GetByHost("v6.test"), IP("fc00::1"));  // the other family stays
    s.PutByHost("after.test", IP("198.18.0.8"));                       // the bucket is usable after a flush
    EXPECT_EQ(s.GetByHost("after.test"), IP("198.18.0.8"));
}

TEST_F(CacheFileTest, StorageKeyAndPayloadLimits) {
    LogLines log;
    auto c = initCache(Path());
    // The two keys sit on either side of the limit: 64 bytes is accepted, 65 is refused with a log
    // line and nothing stored.
    std::string key64(64, 'k'), key65(65, 'k');
    c->SetStorage(key64, Bytes("v"));
    EXPECT_EQ(c->GetStorage(key64), Bytes("v"));
    c->SetStorage(key65, Bytes("v"));
    EXPECT_FALSE(c->GetStorage(key65));
    EXPECT_EQ(log.Count("[CacheFile] skip storage for key " + key65 + ": key exceeds 64 bytes"), 1);

    std::vector<uint8_t> over(kStorageMaxPayload + 1, 'p');
    c->SetStorage("big", over);
    EXPECT_FALSE(c->GetStorage("big"));
    EXPECT_EQ(log.Count("[CacheFile] skip storage for key big: payload exceeds 1048576 bytes"), 1);
    EXPECT_EQ(c->GetStorage(key64), Bytes("v"));  // nothing was evicted for a refused record
}

TEST_F(CacheFileTest, StorageEvictsTheOldestForTheRecordCount) {
    std::vector<std::pair<std::string, std::string>> records;
    // Index 0 gives k16384 at second 1000, the oldest; index 16383 gives k00001 at second 17383,
    // the newest. With 8 bytes each the payloads come to 131072 bytes, far below 1 MiB, so only
    // the record count can force an eviction.
    for (size_t i = 0; i < kStorageMaxRecords; ++i) {
        // Older records have higher keys, so the order is the time's, not the key's.
        char key[16];
        std::snprintf(key, sizeof key, "k%05zu", kStorageMaxRecords - i);
        records.emplace_back(key, StorageRecord(8, TimePoint(std::chrono::seconds(1000 + i))));
    }
    Fill(Path(), kStorage, records);
    LogLines log;
    auto c = initCache(Path());
    // Rewriting the oldest record also renews its time, which leaves k16383 (second 1001) as the
    // oldest. The bucket stays at exactly 16384 records, so the next new key has to push out one.
    c->SetStorage("k16384", Bytes("replaced"));  // an existing key evicts none
    EXPECT_EQ(log.Count("evict storage entry"), 0);
    c->SetStorage("new", Bytes("n"));
    EXPECT_EQ(log.Count("evict storage entry"), 1);
    EXPECT_EQ(log.Count("[CacheFile] evict storage entry k16383 to make room for new"), 1);
    EXPECT_FALSE(c->GetStorage("k16383"));
    EXPECT_EQ(c->GetStorage("k16384"), Bytes("replaced"));
    EXPECT_TRUE(c->GetStorage("k00001"));
}

TEST_F(CacheFileTest, StorageEvictsTheOldestForThePayloadTotal) {
    TimePoint t0(std::chrono::seconds(5000));
    Fill(Path(), kStorage,
         {{"b-old", StorageRecord(100, t0)},
          {"a-old", StorageRecord(100, t0)},  // same time: the smaller key goes first
          {"c-mid", StorageRecord(0, t0 + 1s)},
          {"d-new", StorageRecord(200, t0 + 2s)},
          {"e-empty", StorageRecord(0, t0 + 3s)}});
    LogLines log;
    auto c = initCache(Path());
    // This payload takes the whole 1 MiB, so all 400 stored bytes must go. In time order that
    // means a-old, b-old, c-mid and d-new; the total is then zero, and eviction stops before
    // e-empty.
    c->SetStorage("huge", std::vector<uint8_t>(kStorageMaxPayload, 'h'));
    std::string all = log.All();
    size_t a = all.find("evict storage entry a-old"), b = all.find("evict storage entry b-old"),
           m = all.find("evict storage entry c-mid"), d = all.find("evict storage entry d-new");
    ASSERT_NE(a, std::string::npos) << all;
    EXPECT_LT(a, b);
    EXPECT_LT(b, m);  // an empty payload older than the last one that had to go goes too
    EXPECT_LT(m, d);
    EXPECT_EQ(log.Count("evict storage entry e-empty"), 0);
    // An empty payload is a present value, distinct from the absent result for a missing key.
    EXPECT_EQ(c->GetStorage("e-empty"), std::vector<uint8_t>{});
    EXPECT_EQ(c->GetStorage("huge")->size(), kStorageMaxPayload);
}

TEST_F(CacheFileTest, CorruptedStorageRecordsAreDropped) {
    // bad1 is a code msgpack never uses, so it fails at the map header. bad2 is a map of one entry
    // whose "Data" key is followed by the integer 1 where bytes belong. Its literal is split
    // because "Da" would otherwise be read as part of the hex escape.
    Fill(Path(), kStorage,
         {{"bad1", "\xc1"},
          {"bad2",
           "\x81\xa4"
           "Data\x01"},
          {"good", StorageRecord(3, TimePoint(1s))}});
    LogLines log;
    auto c = initCache(Path());
    EXPECT_FALSE(c->GetStorage("bad1"));
    EXPECT_EQ(
        log.Count("[CacheFile] read cache for key bad1 failed: msgpack: invalid code=c1 decoding map length"),
        1);
    // Storing any key goes through the other records of the bucket, so this write meets bad2
    // although nobody asked for it. The second write below finds it gone and the count stays at
    // one.
    c->SetStorage("other", Bytes("x"));
    EXPECT_EQ(
        log.Count("[CacheFile] drop corrupted storage entry bad2: msgpack: invalid code=1 decoding bytes"),
        1);
    EXPECT_EQ(log.Count("drop corrupted storage entry bad1"), 0);  // already deleted by the read
    c->SetStorage("other", Bytes("y"));
    EXPECT_EQ(log.Count("drop corrupted storage entry"), 1);
    EXPECT_EQ(c->GetStorage("good")->size(), 3u);
}

TEST(CacheFileRecords, Decoding) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;  // empty: decodes
    };
    // Each literal is a whole stored record. In "short hash", 81 is a map of one entry, a4 a
    // four-byte key and c4 02 a binary of two bytes, not 16. In "time of another type", d6 01 is a
    // four-byte extension of type 1, while msgpack timestamps have type -1 (ff).
    const Case cases[] = {
        {"unknown keys are skipped",
         "\x82\xa5"
         "Extra\x92\x01\x02\xa4"
         "ETag\xa1"
         "e"s,
         ""},
        {"nil fields",
         "\x83\xa4"
         "Hash\xc0\xa4"
         "ETag\xc0\xa4"
         "Time\xc0"s,
         ""},
        {"nil record", "\xc0", ""},
        {"short hash",
         "\x81\xa4"
         "Hash\xc4\x02\x01\x02"s,
         "invalid hash length"},
        {"time of another type",
         "\x81\xa4"
         "Time\xd6\x01\x00\x00\x00\x00"s,
         "msgpack: invalid ext type=1 len=4 decoding time"},
        {"cut short",
         "\x82\xa4"
         "ETag\xa1"s,
         "msgpack: unexpected end of data"},
        {"not a map", "\x93", "msgpack: invalid code=93 decoding map length"},
        {"a key that is no text", "\x81\x01\x01"s, "msgpack: invalid code=1 decoding string"},
    };
    for (const Case& c : cases) {
        auto r =
            DecodeEtagWithHash(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()));
        if (c.error.empty()) {
            EXPECT_TRUE(r.Ok()) << c.name << ": " << r.Err().Message();
        } else {
            ASSERT_FALSE(r.Ok()) << c.name;
            EXPECT_EQ(r.Err().Message(), c.error) << c.name;
        }
    }
    // The encoded form, field by field: a map of three, bin, str and the 64-bit timestamp.
    EtagWithHash e{Hash("x"), "t", TimePoint(1s + 5ns)};
    std::vector<uint8_t> b = EncodeEtagWithHash(e);
    std::string expect =
        "\x83\xa4"
        "Hash\xc4\x10"s +
        std::string(16, '?') +
        "\xa4"
        "ETag\xa1t\xa4"
        "Time\xd7\xff\x00\x00\x00\x14\x00\x00\x00\x01"s;
    ASSERT_EQ(b.size(), expect.size());
    // The hash starts at offset 8: one byte for the map, five for the key "Hash" with its header,
    // two for the binary header. Its 16 bytes replace the question marks.
    std::copy_n(e.Hash.Bytes().begin(), 16, expect.begin() + 8);
    EXPECT_EQ(std::string(b.begin(), b.end()), expect);
    EXPECT_EQ(*DecodeEtagWithHash(b), e);
    // An empty payload must come back as an empty vector, not as a decoding error.
    StorageData s{{}, TimePoint(2s)};
    EXPECT_EQ(*DecodeStorageData(EncodeStorageData(s)), s);
}

TEST(CacheFileWithoutStore, EverythingIsANoOp) {
    CacheFile c(nullptr);
    c.SetSelected("g", "p");
    EXPECT_FALSE(c.SelectedMap());
    c.SetStorage("k", Bytes("v"));
    EXPECT_FALSE(c.GetStorage("k"));
    c.FakeIpStore().PutByHost("a.test", IP("198.18.0.1"));
    EXPECT_FALSE(c.FakeIpStore().GetByHost("a.test"));
    // False means no error here: flushing and closing both succeed when there is no store, while
    // the reads above give absent values.
    EXPECT_FALSE(c.FakeIpStore().FlushFakeIP());
    EXPECT_FALSE(c.Close());
}

TEST_F(CacheFileTest, ConcurrentWritersAndReaders) {
    auto c = initCache(Path());
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".test";
                // Thread and index form the last two bytes of the address, so all 400 mappings
                // differ and no thread overwrites another's.
                netip::Addr ip =
                    netip::Addr::From4({198, 18, static_cast<uint8_t>(t), static_cast<uint8_t>(i)});
                c->FakeIpStore().PutByHost(host, ip);
                // Reading straight after the write checks that a put is visible to its caller as
                // soon as it returns, whatever the other threads are writing.
                EXPECT_EQ(c->FakeIpStore().GetByHost(host), ip);
                c->SetSelected("group" + std::to_string(t), host);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto selected = c->SelectedMap();
    ASSERT_EQ(selected->size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t) {
        // Each thread rewrites its own group 50 times in order, so the value left is the one from
        // index 49, the last.
        EXPECT_EQ(selected->at("group" + std::to_string(t)), "h" + std::to_string(t) + "-49.test");
    }
}

TEST_F(CacheFileTest, AFailedWriteUndoesOnlyItself) {
    LogLines log;
    auto c = initCache(Path());
    std::vector<std::thread> threads;
    // LMDB refuses keys longer than 511 bytes; such a write fails alone, with its log line.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0 and 2 write the good keys ok0 and ok2; threads 1 and 3 each try the same
            // 600-byte key, hence two failure lines below. Running them side by side lets good and
            // refused writes overlap.
            c->SetSubscriptionInfo(t % 2 ? std::string(600, 'n') : "ok" + std::to_string(t), "info");
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(c->GetSubscriptionInfo("ok0"), "info");
    EXPECT_EQ(c->GetSubscriptionInfo("ok2"), "info");
    EXPECT_EQ(log.Count("[CacheFile] write cache to " + Path() + " failed: MDB_BAD_VALSIZE"), 2);
}

}  // namespace
}  // namespace core::cachefile
