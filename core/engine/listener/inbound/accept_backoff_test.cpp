// The VLESS, VMess, Trojan and Shadowsocks servers at the descriptor limit: their accept loops
// pause between failed accepts instead of spinning, and take connections again once descriptors
// are free.

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/common/net/socket.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/listener/ssserver/ssserver.h"
#include "core/engine/listener/trojan/trojan.h"
#include "core/engine/listener/vless/vless.h"
#include "core/engine/listener/vmess/vmess.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/rlimit.h"
#include "tests/support/vmess_peers.h"

namespace core {
namespace {

// What the accept loop of a server has seen so far.
struct Accepts {
    // Guards both counters. The server's loop writes them from its threads while the test reads
    // them, and changed is notified after each count.
    std::mutex mu;
    std::condition_variable changed;
    // The UDP test at the end uses the same struct for its reads and counts them in failed.
    int failed = 0, taken = 0;

    // Waits until pred holds; false when it does not within a minute.
    bool WaitFor(const std::function<bool()>& pred) {
        // The predicate runs with mu held, so it must read the counters directly; locking mu again
        // inside it would deadlock.
        std::unique_lock lock(mu);
        return changed.wait_for(lock, std::chrono::minutes(1), pred);
    }
};

// Wraps a real listener and records the outcome of each Accept without changing it. The server
// under test sees the same connections and errors as it would without the wrapper, so its own
// handling of a failed accept is what gets measured.
class CountingListener final : public net::Listener {
  public:
    CountingListener(net::ListenerPtr inner, std::shared_ptr<Accepts> accepts)
        : inner_(std::move(inner)), accepts_(std::move(accepts)) {}
    runtime::Task<Result<net::ConnPtr>> Accept() override {
        // The wait happens before the lock is taken. Holding mu across the co_await would block
        // the test's reads for as long as no client comes.
        Result<net::ConnPtr> c = co_await inner_->Accept();
        {
            std::lock_guard lock(accepts_->mu);
            // The conditional picks one of the two counters itself, not a copy, and the increment
            // applies to that one.
            ++(c ? accepts_->taken : accepts_->failed);
        }
        accepts_->changed.notify_all();
        co_return c;
    }
    Error Close() override { return inner_->Close(); }
    net::AddrPtr Addr() const override { return inner_->Addr(); }

  private:
    net::ListenerPtr inner_;
    std::shared_ptr<Accepts> accepts_;
};

// Hands the counting wrapper to a server through the listen interface it already takes, so no
// server needs a hook for this test. Stream listeners are wrapped; packet sockets pass through as
// they are.
class CountingListenConfig final : public constant::InboundListenConfig {
  public:
    explicit CountingListenConfig(std::shared_ptr<Accepts> accepts) : accepts_(std::move(accepts)) {}
    Result<net::ListenerPtr> Listen(runtime::ContextPtr ctx, const std::string& network,
                                    const std::string& address) override {
        Result<net::ListenerPtr> l = plain_->Listen(std::move(ctx), network, address);
        // A failed listen is returned as it is, since there is no listener to wrap.
        if (!l) return l;
        return net::ListenerPtr(std::make_shared<CountingListener>(*l, accepts_));
    }
    Result<net::PacketConnPtr> ListenPacket(runtime::ContextPtr ctx, const std::string& network,
                                            const std::string& address) override {
        return plain_->ListenPacket(std::move(ctx), network, address);
    }

  private:
    std::shared_ptr<constant::InboundListenConfig> plain_ = sslistener::NewPlainListenConfig();
    std::shared_ptr<Accepts> accepts_;
};

using MakeServer = std::function<Result<std::shared_ptr<constant::MultiAddrListener>>(
    std::shared_ptr<constant::InboundListenConfig>, constant::TunnelPtr)>;

// The New functions return a pointer to their own listener type, while the table needs one common
// type. This converts the pointer to the shared base and carries an error over unchanged.
template <class R>
Result<std::shared_ptr<constant::MultiAddrListener>> AsMulti(R r) {
    if (!r) return r.Err();
    return std::shared_ptr<constant::MultiAddrListener>(*r);
}

// Runs one server at the descriptor limit with a client waiting; what went wrong, or "".
std::string AtTheLimit(const MakeServer& make) {
    auto accepts = std::make_shared<Accepts>();
    auto server = make(std::make_shared<CountingListenConfig>(accepts),
                       std::make_shared<tests::support::DirectTunnel>());
    if (!server) return server.Err().Message();
    // The servers listen on port 0, so the port the system chose has to be read back from the
    // listener.
    const netip::AddrPort at = *(*server)->AddrList().at(0)->AddrPort();
    // The client's socket must exist before the descriptors are used up, because none could be
    // opened afterwards.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return "no client socket";
    tests::support::DescriptorsUsedUp full;
    if (!full.Full()) return "descriptors not used up";
    auto [sa, len] = net::ToSockaddr(at, AF_INET);
    // Connecting needs no new descriptor in this process, and the kernel completes the handshake
    // from the listen queue. The client therefore counts as connected while the server's accept
    // still fails for want of a descriptor.
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), len) != 0) return "connect failed";
    // Failed accepts keep coming while nothing can be taken...
    if (!accepts->WaitFor([&] { return accepts->failed >= 5; })) return "fewer than 5 failed accepts";
    // Reads one counter under the lock, chosen by a pointer to member. It locks mu itself, so it
    // must not be called from a WaitFor predicate.
    const auto count = [&](int Accepts::*which) {
        std::lock_guard lock(accepts->mu);
        return (*accepts).*which;
    };
    // ...but few within a stretch in which a spinning loop fails thousands of times: this sleep
    // only sets how long the accepts are counted, a longer one still leaves a pausing loop few.
    const int before = count(&Accepts::failed);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Twenty failures in 300 ms would be one every 15 ms on average; a loop that pauses longer
    // than that between tries stays below the bound.
    if (int more = count(&Accepts::failed) - before; more > 20)
        return std::to_string(more) + " failed accepts in the stretch";
    // A taken connection would mean that a descriptor was free after all, and the failures counted
    // above would not show the behaviour at the limit.
    if (count(&Accepts::taken) != 0) return "a connection was taken at the limit";
    full.GiveBack();
    // The client has been waiting in the queue all along, so this passes only if the loop is still
    // running and tries again by itself.
    if (!accepts->WaitFor([&] { return accepts->taken >= 1; })) return "the waiting client was never taken";
    return "";
}

TEST(AcceptBackoffDeathTest, ServersPauseAtTheDescriptorLimitAndRecover) {
    struct Case {
        const char* name;
        MakeServer make;
    };
    // Each entry builds a server from a listen config and a tunnel, with just enough settings to
    // start. ssserver::New already returns the common type and needs no AsMulti.
    const Case cases[] = {
        {"vless",
         [](auto lc, auto tunnel) {
             vlesslistener::VlessServer c;
             c.Listen = "127.0.0.1:0";
             c.Users = {{"alice", tests::support::kVmessTestUUID, ""}};
             c.AllowInsecure = true;
             return AsMulti(vlesslistener::New(c, lc, tunnel));
         }},
        {"vmess",
         [](auto lc, auto tunnel) {
             vmesslistener::VmessServer c;
             c.Listen = "127.0.0.1:0";
             c.Users = {{"alice", tests::support::kVmessTestUUID, 0}};
             return AsMulti(vmesslistener::New(c, lc, tunnel));
         }},
        {"trojan",
         [](auto lc, auto tunnel) {
             trojanlistener::TrojanServer c;
             c.Listen = "127.0.0.1:0";
             c.Users = {{"alice", "secret"}};
             c.AllowInsecure = true;
             return AsMulti(trojanlistener::New(c, lc, tunnel));
         }},
        {"shadowsocks",
         [](auto lc, auto tunnel) {
             sslistener::ShadowsocksServer c;
             c.Listen = "127.0.0.1:0";
             c.Cipher = "aes-128-gcm";
             c.Password = "secret";
             return ssserver::New(lc, tunnel, {}, c);
         }},
    };
    // Each server in a process of its own, whose descriptors nothing else frees meanwhile.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The child reports through its exit code, 0 only for an empty failure text, and prints
        // the text to stderr, where the framework shows it if the expectation fails. _Exit ends
        // the child without running destructors, so the server needs no orderly shutdown at the
        // limit.
        EXPECT_EXIT(
            {
                std::string failure = AtTheLimit(c.make);
                std::fprintf(stderr, "%s\n", failure.c_str());
                std::_Exit(failure.empty() ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A UDP socket whose every read fails as a socket does that is out of buffers, counting the reads.
class FailingPacketConn final : public net::PacketConn {
  public:
    explicit FailingPacketConn(std::shared_ptr<Accepts> reads) : reads_(std::move(reads)) {}
    // Completes at once without ever suspending, so nothing in the socket slows the relay down:
    // any pause between two counted reads is the relay's own. After Close it reports ErrClosed and
    // stops counting, which gives the relay a way to end.
    runtime::Task<net::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
        if (closed_) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
        {
            std::lock_guard lock(reads_->mu);
            ++reads_->failed;
        }
        reads_->changed.notify_all();
        co_return net::ReadFromResult{0, nullptr, errors::FromErrno(ENOBUFS)};
    }
    runtime::Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) override {
        // Claims the whole packet as written, so that reads are the only thing that fails.
        co_return net::IoResult{p.size(), {}};
    }
    Error Close() override {
        closed_ = true;
        return {};
    }
    net::AddrPtr LocalAddr() const override { return net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:9")); }
    // Deadlines are accepted and ignored, since no read or write here ever waits.
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }

  private:
    std::shared_ptr<Accepts> reads_;
    // Atomic because Close can come from the test's thread while the relay is reading.
    std::atomic<bool> closed_{false};
};

// The mirror image of CountingListenConfig: TCP listens for real, so the server starts normally,
// while each UDP socket asked for is a failing one that reports to the shared counter.
class FailingUdpListenConfig final : public constant::InboundListenConfig {
  public:
    explicit FailingUdpListenConfig(std::shared_ptr<Accepts> reads) : reads_(std::move(reads)) {}
    Result<net::ListenerPtr> Listen(runtime::ContextPtr ctx, const std::string& network,
                                    const std::string& address) override {
        return plain_->Listen(std::move(ctx), network, address);
    }
    Result<net::PacketConnPtr> ListenPacket(runtime::ContextPtr, const std::string&,
                                            const std::string&) override {
        return net::PacketConnPtr(std::make_shared<FailingPacketConn>(reads_));
    }

  private:
    std::shared_ptr<constant::InboundListenConfig> plain_ = sslistener::NewPlainListenConfig();
    std::shared_ptr<Accepts> reads_;
};

// The Shadowsocks UDP relays pause between reads of a socket that keeps failing.
TEST(AcceptBackoff, ShadowsocksUdpRelaysPauseOnAFailingSocket) {
    sslistener::ShadowsocksServer config;
    config.Listen = "127.0.0.1:0";
    config.Cipher = "aes-128-gcm";
    config.Password = "secret";
    // Without UDP switched on no packet socket would be opened, and there would be no reads to
    // count.
    config.Udp = true;
    struct Case {
        const char* name;
        std::function<Result<std::shared_ptr<constant::MultiAddrListener>>(
            std::shared_ptr<constant::InboundListenConfig>)>
            make;
    };
    const auto tunnel = std::make_shared<tests::support::DirectTunnel>();
    // The same settings run through two separate implementations, ssserver and sslistener, and
    // each must pause on its own.
    const Case cases[] = {
        {"service", [&](auto lc) { return ssserver::New(lc, tunnel, {}, config); }},
        {"classic", [&](auto lc) { return AsMulti(sslistener::New(lc, tunnel, {}, config)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reads = std::make_shared<Accepts>();
        auto server = c.make(std::make_shared<FailingUdpListenConfig>(reads));
        ASSERT_TRUE(server) << server.Err().Message();
        // Three failed reads show that the relay goes on after an error instead of giving up; only
        // then does it make sense to measure how fast it retries.
        ASSERT_TRUE(reads->WaitFor([&] { return reads->failed >= 3; }));
        int before;
        {
            std::lock_guard lock(reads->mu);
            before = reads->failed;
        }
        // This sleep only sets how long the reads are counted; a spinning relay reads thousands
        // of times in it, a pausing one a few.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(reads->mu);
            // The bound is the one used for accepts, at most 20 in 300 ms. Counting from before
            // leaves out the reads made while the server was starting.
            EXPECT_LE(reads->failed - before, 20);
        }
        (void)(*server)->Close();
    }
}

}  // namespace
}  // namespace core
