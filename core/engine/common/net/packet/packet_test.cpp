/*
 * Checks the packet wrappers, BatchReader and WriteToBatch against scripted in-memory connections,
 * whose results are fixed, and against real UDP sockets on loopback. The scripted ones show which
 * path a wrapper picks, since their plain reads and buffer reads give different text and
 * addresses. The socket tests run as one coroutine under RunSync and read back what they sent,
 * checking order, counts and content.
 */
#include "core/engine/common/net/packet/packet.h"

#include <cstring>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/task.h"

namespace core::packet {
namespace {

using runtime::RunSync;
using runtime::Task;

// Port 0, the default, lets the system choose a free port when a test binds it.
netip::AddrPort Lo(uint16_t port = 0) { return netip::AddrPort(*netip::ParseAddr("127.0.0.1"), port); }

// A packet connection with only the plain operations; reads come from a script.
class PlainPacket : public net::PacketConn {
  public:
    struct Datagram {
        std::string data;
        Error err;
    };
    explicit PlainPacket(std::vector<Datagram> script) : script_(std::move(script)) {}
    Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        // Past its end the script reads as ErrEOF, which is how a test reaches the failure path.
        if (next_ >= script_.size()) co_return net::ReadFromResult{0, nullptr, errors::ErrEOF};
        const Datagram& d = script_[next_++];
        size_t n = std::min(p.size(), d.data.size());
        std::copy_n(d.data.begin(), n, p.begin());
        // Data and error come back together, so an entry can test a read that gives both.
        co_return net::ReadFromResult{n, net::UDPAddr(Lo(53)), d.err};
    }
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) override {
        co_return net::IoResult{p.size(), {}};
    }
    Error Close() override { return {}; }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }

  private:
    std::vector<Datagram> script_;
    size_t next_ = 0;
};

// The same with packet-buffer reads and writes; destinations carry a domain.
class BufferPacket final : public PlainPacket, public net::BufferPacketConn {
  public:
    using PlainPacket::PlainPacket;
    // Ignores the script and appends fixed bytes, so the text a reader gets tells which path was
    // used. The domain destination shows that the address is carried through too.
    Task<Result<net::AddrPtr>> ReadPacket(buf::Buffer& buffer) override {
        buffer.Write(net::testing::Bytes("via buffer"));
        co_return net::AddrPtr(std::make_shared<net::SocksAddr>("example.com", 443));
    }
    Task<Error> WritePacket(buf::Buffer& buffer, net::AddrPtr) override {
        written += buffer.Len();
        co_return Error();
    }
    size_t written = 0;
};

TEST(EnhancePacketConn, GenericReads) {
    auto inner = std::make_shared<PlainPacket>(
        std::vector<PlainPacket::Datagram>{{"", {}}, {"data", errors::New("late error")}});
    auto e = packet::NewEnhancePacketConn(inner);
    EXPECT_EQ(packet::NewEnhancePacketConn(e), e);
    auto empty = RunSync(e->WaitReadFrom());
    EXPECT_TRUE(empty.buffer.IsNull());
    EXPECT_TRUE(empty.Data().empty());
    auto both = RunSync(e->WaitReadFrom());
    EXPECT_EQ(net::testing::Text(both.Data()), "data");
    EXPECT_EQ(both.err.Message(), "late error");
    EXPECT_TRUE(both.buffer.Managed());
    EXPECT_EQ(both.buffer.Cap(), buf::kPacketSize);
}

TEST(EnhancePacketConn, OsSocketIsAlreadyEnhanced) {
    RunSync([]() -> Task<void> {
        auto a = *net::ListenUDP(Lo());
        auto b = *net::ListenUDP(Lo());
        auto ea = packet::NewEnhancePacketConn(a);
        EXPECT_EQ(ea.get(), a.get());
        auto to = b->LocalAddr();
        co_await a->WriteTo(net::testing::Bytes("hi"), to);
        auto r = co_await packet::NewEnhancePacketConn(b)->WaitReadFrom();
        EXPECT_EQ(net::testing::Text(r.Data()), "hi");
        EXPECT_EQ(r.addr->String(), a->LocalAddr()->String());
        // A zero-length datagram gives no data to release.
        co_await a->WriteTo({}, to);
        auto z = co_await packet::NewEnhancePacketConn(b)->WaitReadFrom();
        EXPECT_TRUE(z.buffer.IsNull());
        EXPECT_FALSE(z.err);
    });
}

TEST(EnhancePacketConn, BufferConnectionsKeepTheirBufferOperations) {
    // The empty script would give ErrEOF on a plain read, so getting data below proves that the
    // buffer path was taken.
    auto inner = std::make_shared<BufferPacket>(std::vector<PlainPacket::Datagram>{});
    auto e = packet::NewEnhancePacketConn(inner);
    auto r = RunSync(e->WaitReadFrom());
    EXPECT_EQ(net::testing::Text(r.Data()), "via buffer");
    EXPECT_EQ(r.addr->String(), "example.com:443");

    auto ref = std::make_shared<int>(1);
    auto withRef = packet::NewRefPacketConn(inner, ref);
    EXPECT_NE(dynamic_cast<net::BufferPacketConn*>(withRef.get()), nullptr);
    // The local ref counts one, so anything above that is the decorator's hold on it.
    EXPECT_GT(ref.use_count(), 1);
    // A plain connection must not gain a buffer interface it cannot serve.
    auto plain =
        packet::NewRefPacketConn(std::make_shared<PlainPacket>(std::vector<PlainPacket::Datagram>{}), ref);
    EXPECT_EQ(dynamic_cast<net::BufferPacketConn*>(plain.get()), nullptr);

    auto safe = packet::NewThreadSafePacketConn(inner);
    // Reads may bypass the lock, writes may not.
    EXPECT_FALSE(safe->WriterReplaceable());
    EXPECT_TRUE(safe->ReaderReplaceable());
    auto* sb = dynamic_cast<net::BufferPacketConn*>(safe.get());
    ASSERT_NE(sb, nullptr);
    buf::Buffer b = buf::NewPacket();
    b.Write(net::testing::Bytes("12345"));
    EXPECT_FALSE(RunSync(sb->WritePacket(b, nullptr)));
    EXPECT_EQ(inner->written, 5u);
}

// A burst of several batches from two senders comes whole, each sender's datagrams in their order,
// at most a batch a Fill; a zero-length datagram gives no data, and a script connection without a
// batch side gives one datagram a Fill.
TEST(BatchReader, BurstsComeWholeAndInOrder) {
    RunSync([]() -> Task<void> {
        auto a = *net::ListenUDP(Lo());
        auto c = *net::ListenUDP(Lo());
        auto b = *net::ListenUDP(Lo());
        // More than a batch from each, within the default receive buffer.
        constexpr uint32_t kEach = BatchReader::kBatch + 8;
        auto to = b->LocalAddr();
        // kEach is 32 + 8 = 40, so the two senders queue 80 datagrams by turns, at least three
        // Fills' worth.
        for (uint32_t i = 0; i < kEach; ++i) {
            for (auto& from : {a, c}) {
                // Datagram i is 100 + i bytes long and filled with the byte i, its first four
                // bytes then overwritten with i as an integer: number 7 has 107 bytes and ends in
                // 7. Length, tail and number can so be checked against each other.
                std::string msg(100 + i, static_cast<char>(i));
                std::memcpy(msg.data(), &i, sizeof(i));
                EXPECT_EQ((co_await from->WriteTo(net::testing::Bytes(msg), to)).n, msg.size());
            }
        }
        // Sent last, the empty datagram serves as the end mark for the loop below.
        co_await a->WriteTo({}, to);
        BatchReader reader(packet::NewEnhancePacketConn(b));
        std::map<std::string, uint32_t> next;
        size_t fills = 0, most = 0, got = 0;
        bool empty = false;
        while (!empty) {
            EXPECT_FALSE(co_await reader.Fill());
            ++fills;
            size_t n = 0;
            while (net::WaitReadFromResult* r = reader.Next()) {
                ++n;
                if (r->buffer.IsNull()) {
                    EXPECT_EQ(r->addr->String(), a->LocalAddr()->String());
                    empty = true;
                    // Not a break: entries left in this batch are still taken and checked.
                    continue;
                }
                uint32_t seq = 0;
                std::memcpy(&seq, r->Data().data(), sizeof(seq));
                // A sender not seen before starts at 0, as the map creates its entry.
                uint32_t& want = next[r->addr->String()];
                EXPECT_EQ(seq, want);
                EXPECT_EQ(r->Data().size(), 100 + seq);
                EXPECT_EQ(r->Data().back(), static_cast<uint8_t>(seq));
                // Set from seq rather than counted up, so one gap fails one check and not those
                // after it.
                want = seq + 1;
                ++got;
            }
            most = std::max(most, n);
        }
        EXPECT_EQ(got, 2 * kEach);
        EXPECT_EQ(next[a->LocalAddr()->String()], kEach);
        EXPECT_EQ(next[c->LocalAddr()->String()], kEach);
        EXPECT_LE(most, BatchReader::kBatch);
        EXPECT_GT(most, 1u);  // the reads were batched
        // One datagram a Fill would need 81 Fills, the end mark included; fewer than 80 means some
        // came together.
        EXPECT_LT(fills, 2 * kEach);
    });
    BatchReader plain(packet::NewEnhancePacketConn(
        std::make_shared<PlainPacket>(std::vector<PlainPacket::Datagram>{{"one", {}}, {"two", {}}})));
    for (const char* want : {"one", "two"}) {
        EXPECT_FALSE(RunSync(plain.Fill()));
        net::WaitReadFromResult* r = plain.Next();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(net::testing::Text(r->Data()), want);
        // A second Next finds nothing, as this path stores one result a Fill.
        EXPECT_EQ(plain.Next(), nullptr);
    }
    EXPECT_TRUE(errors::Is(RunSync(plain.Fill()), errors::ErrEOF));
}

// A batch goes out in one call on a socket, and one write an entry elsewhere, stopping at the first
// that fails.
TEST(WriteToBatch, SocketsAndOtherConnections) {
    RunSync([]() -> Task<void> {
        auto a = *net::ListenUDP(Lo());
        auto b = *net::ListenUDP(Lo());
        std::vector<std::string> msgs;
        std::vector<net::Datagram> batch;
        for (int i = 0; i < 40; ++i) msgs.push_back("datagram " + std::to_string(i));
        // The entries point into the strings, so msgs is filled completely first; growing it now
        // could move them and leave the pointers dangling.
        for (std::string& m : msgs) {
            batch.push_back(
                {{reinterpret_cast<uint8_t*>(m.data()), m.size()}, 0, *b->LocalAddr()->AddrPort(), 0});
        }
        net::IoResult w = co_await net::WriteToBatch(*a, batch);
        EXPECT_FALSE(w.err);
        EXPECT_EQ(w.n, batch.size());
        for (const std::string& m : msgs) {
            auto r = co_await packet::NewEnhancePacketConn(b)->WaitReadFrom();
            EXPECT_EQ(net::testing::Text(r.Data()), m);
        }
    });
    // A connection without a batch side: here every write after the script's end fails.
    class failingSecond final : public PlainPacket {
      public:
        failingSecond() : PlainPacket({}) {}
        Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& to) override {
            // The counter lets the first write pass and refuses later ones, so a batch of three
            // must stop with one done.
            if (++writes > 1) co_return net::IoResult{0, errors::New("refused")};
            EXPECT_EQ(to->String(), "127.0.0.1:53");
            co_return net::IoResult{p.size(), {}};
        }
        int writes = 0;
    };
    failingSecond plain;
    uint8_t byte = 1;
    std::vector<net::Datagram> three(3, net::Datagram{{&byte, 1}, 0, Lo(53), 0});
    net::IoResult w = RunSync(net::WriteToBatch(plain, three));
    EXPECT_EQ(w.n, 1u);
    EXPECT_EQ(w.err.Message(), "refused");
}

TEST(ThreadSafePacketConn, ConcurrentWritesAllArrive) {
    RunSync([]() -> Task<void> {
        auto a = *net::ListenUDP(Lo());
        auto b = *net::ListenUDP(Lo());
        auto safe = packet::NewThreadSafePacketConn(a);
        auto to = b->LocalAddr();
        auto ex = co_await boost::asio::this_coro::executor;
        constexpr int kWriters = 8;
        for (int i = 0; i < kWriters; ++i) {
            // The connection, address and index are parameters, not captures: a coroutine copies
            // its parameters into its frame, while captures would die with the lambda at the end
            // of the iteration.
            auto one = [](net::EnhancePacketConnPtr c, net::AddrPtr to, int i) -> Task<void> {
                std::string msg(1000, static_cast<char>('a' + i));
                auto w = co_await c->WriteTo(net::testing::Bytes(msg), to);
                EXPECT_EQ(w.n, 1000u);
            };
            // Each writer is a task of its own, so several can be waiting for the lock at once.
            runtime::Spawn(ex, one(safe, to, i));
        }
        // Arrival order is left open; 1000 equal bytes show that a datagram holds one writer's
        // message alone.
        for (int i = 0; i < kWriters; ++i) {
            auto r = co_await packet::NewEnhancePacketConn(b)->WaitReadFrom();
            auto d = r.Data();
            EXPECT_EQ(d.size(), 1000u);
            // Guards d[0], as a failed EXPECT_EQ does not end the test.
            if (!d.empty()) {
                EXPECT_EQ(std::count(d.begin(), d.end(), d[0]), 1000);
            }
        }
    });
}

}  // namespace
}  // namespace core::packet
