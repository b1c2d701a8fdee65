// The SSH outbound against Debian's sshd: each way to give the key, the host key check, one shared
// connection for concurrent dials and a new one after the old ended, and a handshake that never
// comes.

#include "core/engine/adapter/outbound/ssh.h"

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/adapter/outbound/testing.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/constant/path.h"
#include "tests/support/home.h"
#include "tests/support/sshd.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using runtime::RunSync;
using testing_support::Meta;
using tests::support::Sshd;
using tests::support::SshKeyFiles;

// Dials through the socket dialer and hides the socket behind a wrapper, as a dialer proxy's
// stream would be.
class WrappingDialer final : public constant::Dialer {
  public:
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network,
                                           std::string address) override {
        dialer::Dialer d = dialer::NewDialer();
        Result<net::ConnPtr> c = co_await d.DialContext(ctx, network, address);
        if (!c) co_return c.Err();
        co_return net::NewRefConn(std::move(*c), std::make_shared<int>(0));
    }
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string,
                                                  netip::AddrPort) override {
        co_return ErrNoSupport;
    }
};

// Holds each dial until the test opens the gate, telling it when a dial waits there.
class GatedDialer final : public constant::Dialer {
  public:
    Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
        entered.Fire();
        co_await gate.Wait();
        dialer::Dialer d = dialer::NewDialer();
        co_return co_await d.DialContext(ctx, network, address);
    }
    Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, netip::AddrPort) override {
        co_return ErrNoSupport;
    }
    runtime::Event entered, gate;
};

class SshOutbound : public ::testing::Test {
  protected:
    struct Shared {
        std::unique_ptr<Sshd> sshd;
        SshKeyFiles plain, locked, stranger;
        std::string missing;
    };
    static inline Shared* shared = nullptr;

    static void SetUpTestSuite() {
        shared = new Shared();
        const std::filesystem::path& home = tests::support::TestHome();
        auto plain = tests::support::MakeSshKey(home, "id_plain");
        auto locked = tests::support::MakeSshKey(home, "id_locked", "ed25519", "secret words");
        auto stranger = tests::support::MakeSshKey(home, "id_stranger");
        if (!plain || !locked || !stranger) {
            shared->missing = "ssh-keygen failed";
            return;
        }
        shared->plain = *plain;
        shared->locked = *locked;
        shared->stranger = *stranger;
        auto sshd = Sshd::Start({.authorizedKeys = {plain->publicLine, locked->publicLine}});
        if (!sshd) {
            shared->missing = sshd.Err().Message();
            return;
        }
        shared->sshd = std::move(*sshd);
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }
    void SetUp() override {
        if (!shared->missing.empty()) GTEST_SKIP() << shared->missing;
    }

    static SshOption option() {
        SshOption o;
        o.Name = "ssh-out";
        o.Server = "127.0.0.1";
        o.Port = shared->sshd->Port();
        o.UserName = "root";
        return o;
    }

    // Opens a channel to the echo server and sends a line back and forth; "" on success.
    static Task<std::string> echoThroughTask(Ssh& ssh, uint16_t port, ContextPtr ctx = nullptr) {
        if (!ctx) ctx = runtime::WithTimeout(runtime::Context::Background(), 60s).first;
        Result<constant::ConnPtr> c = co_await ssh.DialContext(ctx, Meta("", "127.0.0.1", port));
        if (!c) co_return "dial: " + c.Err().Message();
        const std::string line = "through the tunnel\n";
        net::IoResult w = co_await (*c)->Write(testing_support::Bytes(line));
        if (w.err) co_return "write: " + w.err.Message();
        std::string got;
        uint8_t buf[64];
        while (got.size() < line.size()) {
            net::IoResult r = co_await (*c)->Read(buf);
            got.append(reinterpret_cast<char*>(buf), r.n);
            if (r.err) break;
        }
        (void)(*c)->Close();
        co_return got == line ? "" : "echo: " + got;
    }
    static std::string echoThrough(Ssh& ssh, uint16_t port, ContextPtr ctx = nullptr) {
        return RunSync(echoThroughTask(ssh, port, std::move(ctx)));
    }

    tests::LoopbackServer echo_{testing_support::Echo};
};

TEST_F(SshOutbound, EachWayToGiveTheKeyLogsIn) {
    const std::string hostKey = shared->sshd->HostKeyLine();
    struct Case {
        const char* what;
        std::string key, passphrase, password;
        std::vector<std::string> hostKeys;
        bool wrapped = false;  // through a stream that is no socket
        std::string err;       // construction or dial error it starts with or contains
    } cases[] = {
        {"key as text", shared->plain.privateText, "", "", {}},
        {"key as file in home", "id_plain", "", "", {}},
        {"key file by absolute path", shared->plain.privatePath.string(), "", "", {}},
        {"key with passphrase", "id_locked", "secret words", "", {}},
        {"key text with passphrase", shared->locked.privateText, "secret words", "", {hostKey}},
        {"accepted host key among others", "id_plain", "", "", {shared->stranger.publicLine, hostKey}},
        {"through a wrapped stream", "id_plain", "", "", {hostKey}, true},
        {"unknown key, then a password sshd does not take",
         "id_stranger",
         "",
         "pw",
         {},
         false,
         "unable to authenticate, attempted methods [publickey password]"},
        {"wrong passphrase", "id_locked", "other words", "", {}, false, "ssh: cannot parse the private key"},
        {"bad host key line",
         "id_plain",
         "",
         "",
         {"ssh-ed25519 !!!"},
         false,
         "ssh: cannot parse the authorized key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SshOption o = option();
        o.PrivateKey = c.key;
        o.PrivateKeyPassphrase = c.passphrase;
        o.Password = c.password;
        o.HostKey = c.hostKeys;
        if (c.wrapped) o.DialerForAPI = std::make_shared<WrappingDialer>();
        Result<std::shared_ptr<Ssh>> ssh = NewSsh(std::move(o));
        if (!ssh) {
            EXPECT_NE(c.err, "");
            EXPECT_NE(ssh.Err().Message().find(c.err), std::string::npos) << ssh.Err().Message();
            continue;
        }
        std::string got = echoThrough(**ssh, echo_.Port());
        if (c.err.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(c.err), std::string::npos) << got;
        }
        (void)(*ssh)->Close();
    }
}

// Password authentication against an sshd of its own that knows a password for root (a fresh random
// one, in that sshd's mount namespace only).
TEST_F(SshOutbound, PasswordLogsIn) {
    std::random_device random;
    std::string password;
    for (int i = 0; i < 24; i++) password += "0123456789abcdef"[random() % 16];
    auto sshd = Sshd::Start({.rootPassword = password});
    if (!sshd) GTEST_SKIP() << "no sshd with a password of its own: " << sshd.Err().Message();
    for (const std::string& given : {password, password + "x"}) {
        SshOption o = option();
        o.Port = (*sshd)->Port();
        o.Password = given;
        Result<std::shared_ptr<Ssh>> ssh = NewSsh(std::move(o));
        ASSERT_TRUE(ssh) << ssh.Err().Message();
        std::string got = echoThrough(**ssh, echo_.Port());
        if (given == password) {
            EXPECT_EQ(got, "") << (*sshd)->Log();
        } else {
            EXPECT_NE(got.find("unable to authenticate, attempted methods [password]"), std::string::npos)
                << got;
        }
        (void)(*ssh)->Close();
    }
    EXPECT_EQ((*sshd)->Logins(), 1);
}

TEST_F(SshOutbound, HostKeyMismatchShowsTheServersKey) {
    SshOption o = option();
    o.PrivateKey = "id_plain";
    o.HostKey = {shared->stranger.publicLine};
    Result<std::shared_ptr<Ssh>> ssh = NewSsh(std::move(o));
    ASSERT_TRUE(ssh) << ssh.Err().Message();
    const std::string line = shared->sshd->HostKeyLine();
    const std::string typeAndKey = line.substr(0, line.find(' ', line.find(' ') + 1));
    std::string got = echoThrough(**ssh, echo_.Port());
    EXPECT_NE(got.find("host key mismatch, server send :" + typeAndKey), std::string::npos) << got;
    EXPECT_EQ(typeAndKey.rfind("ssh-ed25519 AAAA", 0), 0u);
}

// Without host-key the first key of a server is recorded in the home directory; a server that later
// shows another key than its recorded one is refused.
TEST_F(SshOutbound, HostKeyRecordedWithoutHostKey) {
    const std::filesystem::path record = tests::support::TestHome() / kKnownHostsFile;
    const std::string host = "[127.0.0.1]:" + std::to_string(shared->sshd->Port());
    const std::string stranger =
        shared->stranger.publicLine.substr(0, shared->stranger.publicLine.rfind(' '));
    tests::support::WriteFile(record, host + " " + stranger + "\n");
    SshOption o = option();
    o.PrivateKey = "id_plain";
    Result<std::shared_ptr<Ssh>> ssh = NewSsh(std::move(o));
    ASSERT_TRUE(ssh) << ssh.Err().Message();
    const std::string line = shared->sshd->HostKeyLine();
    const std::string typeAndKey = line.substr(0, line.find(' ', line.find(' ') + 1));
    std::string got = echoThrough(**ssh, echo_.Port());
    EXPECT_NE(got.find("host key mismatch, server send :" + typeAndKey + " (not the key recorded in " +
                       record.string()),
              std::string::npos)
        << got;

    tests::support::WriteFile(record, "");
    EXPECT_EQ(echoThrough(**ssh, echo_.Port()), "");
    const std::string recorded = tests::support::ReadFile(record);
    EXPECT_NE(recorded.find(host + " " + typeAndKey), std::string::npos) << recorded;
    (void)(*ssh)->Close();
    EXPECT_EQ(echoThrough(**ssh, echo_.Port()), "");
}

TEST_F(SshOutbound, KeyFileOutsideHomeIsRefused) {
    const std::string outside =
        (tests::support::TestHome().parent_path() / "elsewhere" / "id_plain").string();
    SshOption o = option();
    o.PrivateKey = outside;
    Result<std::shared_ptr<Ssh>> ssh = NewSsh(std::move(o));
    ASSERT_FALSE(ssh);
    EXPECT_EQ(ssh.Err().Message(), constant::Path().ErrNotSafePath(outside).Message());
    EXPECT_EQ(ssh.Err().Message().rfind("path is not subpath of home directory or SAFE_PATHS: " + outside, 0),
              0u);
}

// Two dials at once make one SSH connection; once sshd's side of it is killed, a dial makes a new one.
TEST_F(SshOutbound, ConcurrentDialsShareOneConnectionUntilItEnds) {
    SshOption o = option();
    o.PrivateKey = "id_plain";
    Result<std::shared_ptr<Ssh>> made = NewSsh(std::move(o));
    ASSERT_TRUE(made) << made.Err().Message();
    std::shared_ptr<Ssh> ssh = *made;
    const int before = shared->sshd->Logins();

    std::vector<constant::ConnPtr> held;
    RunSync([&]() -> Task<void> {
        auto ctx = runtime::WithTimeout(runtime::Context::Background(), 60s).first;
        struct Done {
            Result<constant::ConnPtr> conn = Error();
            runtime::Event event;
        };
        auto a = std::make_shared<Done>(), b = std::make_shared<Done>();
        for (auto d : {a, b}) {
            runtime::SpawnOn(runtime::NextLoop(), [ssh, ctx, d, port = echo_.Port()]() -> Task<void> {
                d->conn = co_await ssh->DialContext(ctx, Meta("", "127.0.0.1", port));
                d->event.Fire();
            });
        }
        co_await a->event.Wait();
        co_await b->event.Wait();
        for (auto d : {a, b}) {
            EXPECT_TRUE(d->conn) << d->conn.Err().Message();
            if (d->conn) held.push_back(*d->conn);
        }
    }());
    ASSERT_EQ(held.size(), 2u);
    ASSERT_TRUE(shared->sshd->WaitLogins(before + 1));
    EXPECT_EQ(echoThrough(*ssh, echo_.Port()), "");
    EXPECT_EQ(shared->sshd->Logins(), before + 1) << shared->sshd->Log();

    shared->sshd->KillConnections();
    // A channel of the old connection sees its end; the next dial then connects anew.
    RunSync([&]() -> Task<void> {
        uint8_t buf[16];
        net::IoResult r = co_await held[0]->Read(buf);
        EXPECT_TRUE(r.err);
    }());
    EXPECT_EQ(echoThrough(*ssh, echo_.Port()), "");
    EXPECT_TRUE(shared->sshd->WaitLogins(before + 2));
    for (auto& c : held) (void)c->Close();
    (void)ssh->Close();
}

// A Close that comes while the first dial connects ends the connection that dial makes, as if it
// had waited for it; the next dial connects anew.
TEST_F(SshOutbound, CloseDuringConnectEndsThatConnection) {
    auto gated = std::make_shared<GatedDialer>();
    SshOption o = option();
    o.PrivateKey = "id_plain";
    o.DialerForAPI = gated;
    Result<std::shared_ptr<Ssh>> made = NewSsh(std::move(o));
    ASSERT_TRUE(made) << made.Err().Message();
    std::shared_ptr<Ssh> ssh = *made;
    runtime::Event done;
    std::string first;
    runtime::Spawn([&]() -> Task<void> {
        first = co_await echoThroughTask(*ssh, echo_.Port());
        done.Fire();
    });
    gated->entered.WaitBlocking();
    EXPECT_FALSE(ssh->Close());
    gated->gate.Fire();
    done.WaitBlocking();
    EXPECT_NE(first, "");
    EXPECT_EQ(echoThrough(*ssh, echo_.Port()), "");
    (void)ssh->Close();
}

// sshd refuses a channel to a port where nothing listens; the connection stays and serves the next.
TEST_F(SshOutbound, RefusedChannelLeavesTheConnection) {
    SshOption o = option();
    o.PrivateKey = "id_plain";
    Result<std::shared_ptr<Ssh>> made = NewSsh(std::move(o));
    ASSERT_TRUE(made) << made.Err().Message();
    const int before = shared->sshd->Logins();
    EXPECT_EQ(echoThrough(**made, echo_.Port()), "");
    std::string refused = echoThrough(**made, tests::support::FreePort());
    EXPECT_EQ(refused.rfind("dial: ssh: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;
    EXPECT_EQ(echoThrough(**made, echo_.Port()), "");
    EXPECT_EQ(shared->sshd->Logins(), before + 1);
    (void)(*made)->Close();
}

// Channels of one connection carry bulk both ways at once: each sends 1 MiB to the echo while
// reading it back, so windows fill and refill on every channel together.
TEST_F(SshOutbound, ConcurrentChannelsCarryBulkBothWays) {
    SshOption o = option();
    o.PrivateKey = "id_plain";
    Result<std::shared_ptr<Ssh>> made = NewSsh(std::move(o));
    ASSERT_TRUE(made) << made.Err().Message();
    std::shared_ptr<Ssh> ssh = *made;
    constexpr size_t kSize = 1 << 20;
    constexpr int kChannels = 4;
    struct Done {
        std::string err;
        runtime::Event event;
    };
    std::vector<std::shared_ptr<Done>> done;
    for (int i = 0; i < kChannels; i++) done.push_back(std::make_shared<Done>());
    for (int i = 0; i < kChannels; i++) {
        runtime::SpawnOn(runtime::NextLoop(), [ssh, d = done[i], i, port = echo_.Port()]() -> Task<void> {
            auto ctx = runtime::WithTimeout(runtime::Context::Background(), 60s).first;
            Result<constant::ConnPtr> c = co_await ssh->DialContext(ctx, Meta("", "127.0.0.1", port));
            if (!c) {
                d->err = c.Err().Message();
                d->event.Fire();
                co_return;
            }
            constant::ConnPtr conn = *c;
            std::string sent(kSize, '\0');
            for (size_t k = 0; k < kSize; k++) sent[k] = char('a' + (k * 7 + size_t(i)) % 26);
            auto wrote = std::make_shared<runtime::Event>();
            runtime::Spawn([conn, &sent, wrote]() -> Task<void> {
                for (size_t off = 0; off < sent.size(); off += 50000) {
                    const size_t n = std::min<size_t>(50000, sent.size() - off);
                    if ((co_await conn->Write(testing_support::Bytes(sent.substr(off, n)))).err) break;
                }
                wrote->Fire();
            });
            std::string got;
            std::vector<uint8_t> buf(65536);
            while (got.size() < kSize) {
                net::IoResult r = co_await conn->Read(buf);
                got.append(reinterpret_cast<char*>(buf.data()), r.n);
                if (r.err) break;
            }
            co_await wrote->Wait();
            if (got != sent) d->err = "got " + std::to_string(got.size()) + " bytes back, not the same";
            (void)conn->Close();
            d->event.Fire();
        });
    }
    for (auto& d : done) {
        d->event.WaitBlocking();
        EXPECT_EQ(d->err, "");
    }
    (void)ssh->Close();
}

// A server that accepts and never speaks: the dial's context ends the handshake, and the next dial
// tries again.
TEST_F(SshOutbound, StalledHandshakeEndsWithTheDialsContext) {
    tests::LoopbackServer silent([](net::ConnPtr conn, tests::LoopbackServer&) -> Task<void> {
        uint8_t buf[256];
        for (;;) {
            const net::IoResult r = co_await conn->Read(buf);
            if (r.err) break;
        }
    });
    SshOption o = option();
    o.Port = silent.Port();
    o.PrivateKey = "id_plain";
    Result<std::shared_ptr<Ssh>> ssh = NewSsh(std::move(o));
    ASSERT_TRUE(ssh) << ssh.Err().Message();
    for (int i = 0; i < 2; i++) {
        auto ctx = runtime::WithTimeout(runtime::Context::Background(), 2s).first;
        std::string got = echoThrough(**ssh, echo_.Port(), ctx);
        EXPECT_NE(got.find("context deadline exceeded"), std::string::npos) << got;
        // The server did take the connection: it was the handshake that waited.
        for (int wait = 0; wait < 60000 && silent.Accepted() < i + 1; wait++)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(silent.Accepted(), i + 1);
    }
}

}  // namespace
}  // namespace core::adapter::outbound
