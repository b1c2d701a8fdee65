// Records against their own reader over scripted streams: sizes, epochs, positions and keys.

#include "core/engine/transport/sudoku/crypto/crypto.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/utils/hex.h"

namespace core::sudoku::crypto {
namespace {

using net::testing::ScriptConn;
using runtime::RunSync;

const Bytes kC2S(32, 0x11), kS2C(32, 0x22);

struct Record {
    uint32_t epoch;
    uint64_t seq;
    size_t payload;
};

// Splits the wire into records (length, header, sealed payload).
std::vector<std::pair<Record, std::string>> Split(const std::string& wire) {
    std::vector<std::pair<Record, std::string>> out;
    size_t at = 0;
    while (at + 2 <= wire.size()) {
        const size_t l = size_t(uint8_t(wire[at])) << 8 | uint8_t(wire[at + 1]);
        Record r{0, 0, l - 12 - 16};
        for (int i = 0; i < 4; ++i) r.epoch = r.epoch << 8 | uint8_t(wire[at + 2 + i]);
        for (int i = 0; i < 8; ++i) r.seq = r.seq << 8 | uint8_t(wire[at + 6 + i]);
        out.push_back({r, wire.substr(at, 2 + l)});
        at += 2 + l;
    }
    return out;
}

std::shared_ptr<RecordConn> Writer(std::shared_ptr<ScriptConn> sink, const std::string& method = "") {
    return *RecordConn::NewRecordConn(sink, method, kC2S, kS2C);
}
std::shared_ptr<RecordConn> Reader(std::vector<std::string> chunks, const std::string& method = "") {
    return *RecordConn::NewRecordConn(std::make_shared<ScriptConn>(std::move(chunks)), method, kS2C, kC2S);
}

TEST(SudokuRecords, LargeWriteSplitsIntoConsecutiveRecords) {
    for (const char* method : {"aes-128-gcm", "chacha20-poly1305"}) {
        auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
        auto w = Writer(sink, method);
        std::string payload(100000, 'x');
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
        ASSERT_EQ(RunSync(w->Write(net::testing::Bytes(payload))).n, payload.size());
        auto recs = Split(sink->written);
        ASSERT_EQ(recs.size(), 2u);
        EXPECT_EQ(recs[0].first.payload, 65507u);
        EXPECT_EQ(recs[1].first.payload, 34493u);
        EXPECT_EQ(recs[0].first.epoch, recs[1].first.epoch);
        EXPECT_EQ(recs[0].first.seq + 1, recs[1].first.seq);
        auto r = Reader({sink->written}, method);
        std::string got(payload.size(), '\0');
        ASSERT_FALSE(RunSync(net::ReadFull(*r, {reinterpret_cast<uint8_t*>(got.data()), got.size()})).err);
        EXPECT_EQ(got, payload);
    }
}

TEST(SudokuRecords, EpochAdvanceAndPositionChecks) {
    auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
    auto w = Writer(sink);
    const uint8_t b[1] = {'a'};
    w->setSendPosition(5, 100, 0);
    ASSERT_FALSE(RunSync(w->Write(b)).err);  // epoch 5 seq 100
    w->setSendPosition(5, 101, kEpochBytes - 1);
    ASSERT_FALSE(RunSync(w->Write(b)).err);  // crosses the budget: the next goes in epoch 6
    EXPECT_EQ(w->sendEpoch(), 6u);
    ASSERT_FALSE(RunSync(w->Write(b)).err);
    w->setSendPosition(15, 7, 0);
    ASSERT_FALSE(RunSync(w->Write(b)).err);  // 9 epochs ahead
    auto recs = Split(sink->written);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[2].first.epoch, 6u);

    struct Case {
        std::vector<int> order;
        const char* error;  // for the last record, nullptr: accepted
    } cases[] = {
        {{0, 1, 2}, nullptr},
        {{0, 1, 2, 3}, "epoch jump too large: got=9 want<=8"},
        {{0, 0}, "out of order: epoch=5 got=100 want=101"},
        {{0, 2, 1}, "replayed epoch: got 5 want >=6"},
        {{3}, nullptr},  // the first record is accepted wherever it is
    };
    for (const Case& c : cases) {
        std::vector<std::string> chunks;
        for (int i : c.order) chunks.push_back(recs[size_t(i)].second);
        auto r = Reader(chunks);
        uint8_t got[1];
        for (size_t i = 0; i + 1 < c.order.size(); ++i) ASSERT_FALSE(RunSync(r->Read(got)).err);
        net::IoResult last = RunSync(r->Read(got));
        if (c.error) {
            EXPECT_EQ(last.err.Message(), c.error);
        } else {
            EXPECT_FALSE(last.err) << last.err.Message();
        }
    }
}

TEST(SudokuRecords, NoneAndKeyErrorsAndRekey) {
    auto sink = std::make_shared<ScriptConn>(std::vector<std::string>{});
    auto plain = *RecordConn::NewRecordConn(sink, "none", {}, {});
    ASSERT_FALSE(RunSync(plain->Write(net::testing::Bytes("abc"))).err);
    EXPECT_EQ(sink->written, "abc");

    Result<std::shared_ptr<RecordConn>> bad = RecordConn::NewRecordConn(sink, "", Bytes(31), kS2C);
    ASSERT_FALSE(bad.Ok());
    EXPECT_EQ(bad.Err().Message(), "invalid send base key: need at least 32 bytes, got 31");
    bad = RecordConn::NewRecordConn(sink, "", kC2S, Bytes(31));
    EXPECT_EQ(bad.Err().Message(), "invalid recv base key: need at least 32 bytes, got 31");

    auto sink2 = std::make_shared<ScriptConn>(std::vector<std::string>{});
    auto w = Writer(sink2);
    ASSERT_FALSE(RunSync(w->Write(net::testing::Bytes("one"))).err);
    const Bytes k2(32, 0x33);
    ASSERT_FALSE(w->Rekey(k2, k2));
    ASSERT_FALSE(RunSync(w->Write(net::testing::Bytes("two"))).err);
    auto recs = Split(sink2->written);
    auto r = Reader({recs[0].second, recs[1].second});
    uint8_t got[3];
    ASSERT_FALSE(RunSync(net::ReadFull(*r, got)).err);
    ASSERT_FALSE(r->Rekey(k2, k2));
    ASSERT_FALSE(RunSync(net::ReadFull(*r, got)).err);  // any position after a rekey
    EXPECT_EQ(std::string(got, got + 3), "two");
    // A wrong key fails the open.
    auto wrong = Reader({recs[1].second});
    net::IoResult res = RunSync(wrong->Read(got));
    EXPECT_NE(res.err.Message().find("decryption failed: epoch="), std::string::npos) << res.err.Message();
}

TEST(SudokuKeys, RecoverPublicKey) {
    Bytes r(32, 0), k(32, 0), sum(32, 0);
    r[0] = 5;
    k[0] = 7;
    sum[0] = 12;
    Result<Point> split = RecoverPublicKey(utils::EncodeHex(r) + utils::EncodeHex(k));
    Result<Point> single = RecoverPublicKey(utils::EncodeHex(sum));
    ASSERT_TRUE(split.Ok()) << split.Err().Message();
    ASSERT_TRUE(single.Ok());
    EXPECT_EQ(*split, *single);
    EXPECT_TRUE(IsValidPoint(*single));
    EXPECT_EQ(EncodePoint(*single).size(), 64u);
    // The group order itself is not canonical.
    const std::string order = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
    EXPECT_EQ(RecoverPublicKey(order).Err().Message(), "invalid scalar: non-canonical scalar encoding");
    EXPECT_EQ(RecoverPublicKey("abcd").Err().Message(),
              "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
}

}  // namespace
}  // namespace core::sudoku::crypto
