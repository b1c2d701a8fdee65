/*
 * Checks the connection wrappers, the WebSocket masking and accept-key helpers and a custom
 * address type. Most tests put the code under test on top of a ScriptConn, which supplies canned
 * reads and records writes and read counts, and then assert on both ends. The chain test stacks
 * wrappers by hand and questions the outermost one, so its answers have to come through the layers
 * beneath. RunSync runs each coroutine to its end, so assertions after it see finished work. The
 * packet test uses real UDP sockets on loopback instead.
 */
#include "core/engine/common/net/wrappers.h"

#include <random>

#include <gtest/gtest.h>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/task.h"

namespace core::net {
namespace {

using runtime::RunSync;
using testing::Bytes;
using testing::ScriptConn;
using testing::Text;

TEST(MaskWebSocket, MatchesBytewiseMasking) {
    // The fixed seed gives the same keys and data on each run, so a failing length can be
    // reproduced.
    std::mt19937 rng(7);
    // The lengths fall on both sides of 8 and 128 and include sizes that are not a multiple of the
    // 4-byte key.
    for (size_t n : {0, 1, 2, 3, 5, 7, 8, 9, 127, 128, 129, 300}) {
        uint32_t key = rng();
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        std::vector<uint8_t> want = data;
        // The key is applied low byte first and repeats every 4 bytes: byte 5 is XORed with bits 8
        // to 15 of the key.
        for (size_t i = 0; i < n; ++i) want[i] ^= static_cast<uint8_t>(key >> (8 * (i % 4)));
        std::vector<uint8_t> got = data;
        MaskWebSocket(key, got);
        EXPECT_EQ(got, want) << n;
        // XOR with the same key undoes itself, so a second pass must give back the original data.
        MaskWebSocket(key, got);
        EXPECT_EQ(got, data) << n;
    }
    std::vector<uint8_t> same(50, 9);
    MaskWebSocket(0, same);
    EXPECT_EQ(same, std::vector<uint8_t>(50, 9));
}

TEST(GetWebSocketSecAccept, Rfc6455Example) {
    EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The valid key is 24 characters long, and what follows it must not change the result.
    std::string longKey = "dGhlIHNhbXBsZSBub25jZQ==extra!";
    EXPECT_EQ(GetWebSocketSecAccept(longKey), GetWebSocketSecAccept(longKey.substr(0, 24)));
    // A SHA-1 digest has 20 bytes, which base64 turns into 28 characters whatever the key's
    // length.
    EXPECT_EQ(GetWebSocketSecAccept("").size(), 28u);
}

TEST(EarlyConn, FailedResponseFailsEveryRead) {
    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{"never read"});
    int runs = 0;
    auto e = NewEarlyConn(src, [&runs]() -> Task<Error> {
        ++runs;
        co_return errors::New("bad response");
    });
    // Until the response has been handled, the reader cannot be bypassed, but it may become
    // replaceable later.
    EXPECT_FALSE(e->ReaderReplaceable());
    EXPECT_TRUE(e->ReaderPossiblyReplaceable());
    // A write before the first read goes straight out.
    EXPECT_EQ(RunSync(e->Write(Bytes("req"))).n, 3u);
    EXPECT_EQ(src->written, "req");
    uint8_t buf[8];
    // The second pass shows that the failure is remembered: both reads give the same error while
    // the response callback runs once.
    for (int i = 0; i < 2; ++i) {
        IoResult r = RunSync(e->Read(buf));
        EXPECT_EQ(r.n, 0u);
        EXPECT_EQ(r.err.Message(), "bad response");
    }
    EXPECT_EQ(runs, 1);
    // The source still holds its scripted data, so a zero count proves the error came before any
    // read of it.
    EXPECT_EQ(src->reads, 0);
    EXPECT_FALSE(e->Success());
}

TEST(EarlyConn, SuccessMakesTheReaderReplaceable) {
    auto src = std::make_shared<ScriptConn>(std::vector<std::string>{"answer"});
    auto e = NewEarlyConn(src, []() -> Task<Error> { co_return Error(); });
    uint8_t buf[8];
    // This one read first runs the response callback and then, as that succeeds, delivers the
    // source's data.
    IoResult r = RunSync(e->Read(buf));
    EXPECT_EQ(Text({buf, r.n}), "answer");
    EXPECT_TRUE(e->Success());
    EXPECT_TRUE(e->ReaderReplaceable());
}

// A pass-through layer that reports a pending handshake. It forwards reads, writes and Close to c_
// and shares ownership of it, so it can sit in the middle of a chain without changing the traffic.
class Handshaking final : public ExtendedConn, public EarlyDataConn {
  public:
    explicit Handshaking(ExtendedConnPtr c) : c_(std::move(c)) {}
    bool NeedHandshake() const override { return true; }
    Task<IoResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
    Task<IoResult> Write(std::span<const uint8_t> p) override { return c_->Write(p); }
    Task<Error> ReadBuffer(buf::Buffer& b) override { return c_->ReadBuffer(b); }
    Task<Error> WriteBuffer(buf::Buffer& b) override { return c_->WriteBuffer(b); }
    Error Close() override { return c_->Close(); }
    AddrPtr LocalAddr() const override { return nullptr; }
    AddrPtr RemoteAddr() const override { return nullptr; }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }
    // Exposes the wrapped connection, which lets a search of the chain go on below this layer.
    ConnPtr Upstream() const override { return c_; }

  private:
    ExtendedConnPtr c_;
};

TEST(WrapperChain, NeedHandshakeAndFindUpstream) {
    auto raw = std::make_shared<ScriptConn>(std::vector<std::string>{});
    // The same stack without a Handshaking layer answers false, so the true answer further down is
    // due to that layer alone.
    ConnPtr plain = NewBufferedConn(NewRefConn(raw, nullptr));
    EXPECT_FALSE(NeedHandshake(plain));
    auto hs = std::make_shared<Handshaking>(NewExtendedConn(raw));
    ConnPtr chain = NewBufferedConn(NewRefConn(hs, nullptr));
    EXPECT_TRUE(NeedHandshake(chain));

    EXPECT_EQ(FindUpstream<Handshaking>(chain), hs);
    EXPECT_EQ(FindUpstream<ScriptConn>(chain), raw);
    auto self = std::dynamic_pointer_cast<BufferedConn>(chain);
    // The search starts with the connection it is given, so the outermost wrapper can find itself.
    EXPECT_EQ(FindUpstream<BufferedConn>(chain), self);
    // A predicate that refuses the only object of the right type leaves nothing to find.
    std::function<bool(const Handshaking&)> refuse = [](const Handshaking&) { return false; };
    EXPECT_EQ(FindUpstream<Handshaking>(chain, refuse), nullptr);
    // Exact type only: an interface the object implements is not its type.
    EXPECT_EQ(FindUpstream<ExtendedConn>(chain), nullptr);
}

TEST(RefConn, HoldsTheOwner) {
    auto owner = std::make_shared<int>(5);
    std::weak_ptr<int> weak = owner;
    ConnPtr c = NewRefConn(std::make_shared<ScriptConn>(std::vector<std::string>{"x"}), owner);
    // From here on the wrapper holds the only strong reference to the owner.
    owner.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(c->ReaderReplaceable());
    c.reset();
    EXPECT_TRUE(weak.expired());
}

TEST(BindPacketConn, ReadsFromAnySenderWritesToTheRemote) {
    RunSync([]() -> Task<void> {
        // Port 0 lets the system choose a free port for each of the three sockets.
        auto lo = netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0);
        auto sock = *ListenUDP(lo);
        auto remote = *ListenUDP(lo);
        auto stranger = *ListenUDP(lo);
        auto bound = NewBindPacketConn(sock, remote->LocalAddr());
        EXPECT_EQ(bound->RemoteAddr()->String(), remote->LocalAddr()->String());
        co_await bound->Write(Bytes("to remote"));
        uint8_t buf[32];
        auto got = co_await remote->ReadFrom(buf);
        EXPECT_EQ(Text({buf, got.n}), "to remote");
        // The datagram goes to the underlying socket from an address other than the bound remote,
        // and the bound connection must still deliver it.
        co_await stranger->WriteTo(Bytes("from elsewhere"), sock->LocalAddr());
        IoResult r = co_await bound->Read(buf);
        EXPECT_EQ(Text({buf, r.n}), "from elsewhere");
        co_await remote->WriteTo(Bytes("zero copy"), sock->LocalAddr());
        // WaitRead takes no buffer from the caller; the datagram comes back in the result itself.
        auto w = co_await bound->WaitRead();
        EXPECT_EQ(Text(w->Bytes()), "zero copy");
    });
}

TEST(CustomAddr, ShowsItsTextAndKeepsTheRaw) {
    auto raw = TCPAddr(*netip::ParseAddrPort("1.2.3.4:80"));
    auto a = NewCustomAddr("custom", "shown", raw);
    EXPECT_EQ(a->Network(), "custom");
    EXPECT_EQ(a->String(), "shown");
    EXPECT_EQ(a->RawAddr(), raw);
}

}  // namespace
}  // namespace core::net
