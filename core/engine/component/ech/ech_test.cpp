/*
 * Tests ECH from the byte format up to whole handshakes. The first tests feed key blocks, PEM text
 * and watched files to the loaders and check the exact errors, and a fake list source checks what
 * the client step changes in both kinds of configuration. RunEch then joins a TLS client and
 * server over loopback with a Recorder in between, so that the last test can compare what each
 * side negotiated with the bytes that actually left the client.
 */
#include "core/engine/component/ech/ech.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/path.h"
#include "tests/support/ech_keys.h"
#include "tests/support/echo.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::ech {
namespace {

using tls::Bytes;

using tests::Loopback;

using tests::support::EchKeys;
using tests::support::MakeEchKeys;

std::string PemOf(const Bytes& block) { return tests::support::EchKeysPem(block); }

TEST(UnmarshalECHKeys, EntriesAndCutInput) {
    EXPECT_EQ(UnmarshalECHKeys({}).Err().Message(), "empty ECH keys");
    // Two entries: length 2 "kk" with length 3 "cfg", then length 1 "x" with length 0, which shows
    // that an empty config is accepted.
    const Bytes good = {0, 2, 'k', 'k', 0, 3, 'c', 'f', 'g', 0, 1, 'x', 0, 0};
    auto keys = UnmarshalECHKeys(good);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].Config, (Bytes{'c', 'f', 'g'}));
    EXPECT_EQ((*keys)[1].PrivateKey, Bytes{'x'});
    EXPECT_FALSE((*keys)[0].SendAsRetry);
    // The three cuts differ: a key of 5 bytes with 1 left, a length field with only one of its two
    // bytes, and a complete key followed by a config of 4 bytes with 1 left.
    EXPECT_EQ(UnmarshalECHKeys(Bytes{0, 5, 'k'}).Err().Message(), "error parsing private key");
    EXPECT_EQ(UnmarshalECHKeys(Bytes{0}).Err().Message(), "error parsing private key");
    EXPECT_EQ(UnmarshalECHKeys(Bytes{0, 1, 'k', 0, 4, 'c'}).Err().Message(), "error parsing config");
}

TEST(LoadECHKey, TextFilesAndReload) {
    tests::support::TempDir home;
    // Needed before the file cases below: the bare name "ech.pem" is resolved against this
    // directory and accepted as lying within it.
    constant::SetHomeDir(home.Path().string());
    tls::ServerConfig cfg;
    // An Error tests true when it holds a failure, so EXPECT_FALSE means success. Empty text must
    // also leave the key callback unset.
    EXPECT_FALSE(LoadECHKey("", cfg));
    EXPECT_FALSE(cfg.EncryptedClientHelloKeys);

    EchKeys a = MakeEchKeys(1, "a.test"), b = MakeEchKeys(2, "b.test");
    ASSERT_FALSE(LoadECHKey(a.pem, cfg));
    ASSERT_EQ(cfg.EncryptedClientHelloKeys().size(), 1u);
    EXPECT_EQ(cfg.EncryptedClientHelloKeys()[0].Config, a.config);

    // A zero-byte block fails as text, then as a path.
    Error err = LoadECHKey(PemOf({}), cfg);
    ASSERT_TRUE(err);
    // rfind with position 0 is a prefix test; the path error that follows is left open.
    EXPECT_EQ(
        err.Message().rfind(
            "parse ECH keys failed, maybe format error:parse ECH keys: empty ECH keys, or path error: ", 0),
        0u)
        << err.Message();
    // Text after the end line fails before any key is decoded, hence the general message without
    // the inner "parse ECH keys" part.
    EXPECT_EQ(LoadECHKey(a.pem + "trailing", cfg)
                  .Message()
                  .rfind("parse ECH keys failed, maybe format error:invalid ECH keys pem", 0),
              0u);
    EXPECT_NE(
        LoadECHKey("/etc/passwd", cfg).Message().find("path is not subpath of home directory or SAFE_PATHS"),
        std::string::npos);

    // A file in the home directory, watched: a new key replaces it, a broken file changes nothing.
    const auto file = home.Path() / "ech.pem";
    // The temporary stream is closed at the end of the statement, so the content is complete
    // before the file is loaded.
    std::ofstream(file) << a.pem;
    tls::ServerConfig watched;
    ASSERT_FALSE(LoadECHKey("ech.pem", watched));
    // No polling here: LoadECHKey reads the file itself before it returns, and only later changes
    // come through the watcher.
    EXPECT_EQ(watched.EncryptedClientHelloKeys()[0].Config, a.config);
    {
        // Replaced by rename, as deploy tools do.
        std::ofstream(home.Path() / "ech.tmp") << b.pem;
        // The rename puts a different file under the watched name, so the watcher has to follow
        // the name and not the file it first saw.
        std::filesystem::rename(home.Path() / "ech.tmp", file);
    }
    EXPECT_TRUE(tests::Eventually([&] { return watched.EncryptedClientHelloKeys()[0].Config == b.config; }));
    // A broken file followed by a good one: only the good one is taken.
    std::ofstream(file) << "-----BEGIN ECH KEYS-----\nbroken\n-----END ECH KEYS-----\n";
    // Holds whether or not the watcher has seen the broken file yet. The switch back to the first
    // key below then shows that reloading still works after it.
    EXPECT_EQ(watched.EncryptedClientHelloKeys()[0].Config, b.config);
    std::ofstream(file) << a.pem;
    EXPECT_TRUE(tests::Eventually([&] { return watched.EncryptedClientHelloKeys()[0].Config == a.config; }));
}

TEST(ClientHandleImitating, SetsTheListAndRaisesVersions) {
    auto config = std::make_shared<Config>();
    config->GetEncryptedClientHelloConfigList = [](runtime::ContextPtr,
                                                   std::string name) -> Task<Result<Bytes>> {
        if (name == "fail.test") co_return errors::New("no HTTPS record");
        co_return Bytes{0, 1, 2};
    };
    tls::Config c;
    c.ServerName = "ok.test";
    c.MinVersion = tls::VersionTLS12;
    Error err = runtime::RunSync(ClientHandleImitating(config, runtime::Context::Background(), c));
    EXPECT_FALSE(err);
    EXPECT_EQ(c.EncryptedClientHelloConfigList, (Bytes{0, 1, 2}));
    EXPECT_EQ(c.MinVersion, tls::VersionTLS13);
    // The unset maximum stays 0, while the minimum of TLS 1.2 was raised.
    EXPECT_EQ(c.MaxVersion, 0);
    c.ServerName = "fail.test";
    err = runtime::RunSync(ClientHandleImitating(config, runtime::Context::Background(), c));
    EXPECT_EQ(err.Message(), "resolve ECH config error: no HTTPS record");
    // With a null config the step returns success before it looks at the server name, which is
    // still the failing one.
    EXPECT_FALSE(runtime::RunSync(ClientHandleImitating(nullptr, runtime::Context::Background(), c)));
    // The standard stack's configuration takes the same.
    stdtls::Config standard;
    standard.ServerName = "ok.test";
    standard.MaxVersion = tls::VersionTLS12;
    err = runtime::RunSync(ClientHandle(config, runtime::Context::Background(), standard));
    EXPECT_FALSE(err);
    EXPECT_EQ(standard.EncryptedClientHelloConfigList, (Bytes{0, 1, 2}));
    EXPECT_EQ(standard.MinVersion, 0);
    // The mirror case: only the maximum was set, so only it is raised.
    EXPECT_EQ(standard.MaxVersion, tls::VersionTLS13);
}

// Keeps what the client wrote, to look at the outer hello as an observer would.
class Recorder final : public net::Conn {
  public:
    explicit Recorder(net::ConnPtr c) : c_(std::move(c)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return c_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        {
            // The lock covers just the append and is released before the write is passed on. Bytes
            // are recorded even if that write then fails.
            std::lock_guard lock(mu);
            written.insert(written.end(), p.begin(), p.end());
        }
        return c_->Write(p);
    }
    Error Close() override { return c_->Close(); }
    net::AddrPtr LocalAddr() const override { return c_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return c_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
    std::mutex mu;  // guards written
    Bytes written;

  private:
    net::ConnPtr c_;
};

// The err field holds client-side failures only; a failed server handshake shows in the server
// state. Fields not reached before an early return keep their defaults.
struct EchRun {
    Error err;
    tls::ConnectionState client, server;
    Bytes written;
    std::string echo;
};

enum class Hello { kBrowser, kBrowserRebuilt, kDefault };

// The client imitates a browser (its hello as drawn, or rebuilt after an edit) or sends the
// stack's own hello.
EchRun RunEch(const tests::support::TestPki& pki, std::shared_ptr<tls::ServerConfig> scfg, const Bytes& list,
              Hello hello = Hello::kBrowser) {
    // Port 0 lets the system pick a free port, which is read back for the client to dial.
    auto l = *net::ListenTCP(Loopback(0));
    const uint16_t port = l->Addr()->AddrPort()->Port();
    return runtime::RunSync([&]() -> Task<EchRun> {
        EchRun run;
        // Awaited, not blocked on: the server task runs on this loop too.
        struct ServerDone {
            runtime::Signal done;
            tls::ConnectionState state;
        };
        // Shared with the spawned task, which goes on to echo after firing done and may still hold
        // it when the client side has finished.
        auto serverDone = std::make_shared<ServerDone>();
        // The lambda takes its data as parameters because those are copied into the coroutine's
        // frame. Captures would sit in the temporary lambda object, gone once this statement ends
        // while the task still runs.
        runtime::Spawn([](net::ListenerPtr l, std::shared_ptr<const tls::ServerConfig> cfg,
                          std::shared_ptr<ServerDone> done) -> Task<void> {
            auto c = co_await l->Accept();
            if (!c) {
                // Fired on a failed accept as well, or a client waiting for done would never wake.
                done->done.Fire();
                co_return;
            }
            auto s = tls::Server(*c, cfg);
            Error e = co_await s->Handshake();
            // Stored before the signal, since the waiter reads it on waking, and stored even when
            // the handshake failed so that a rejection can be examined.
            done->state = s->State();
            done->done.Fire();
            if (e) co_return;
            uint8_t buf[256];
            auto r = co_await s->Read(buf);
            if (r.n) (void)co_await s->Write({buf, r.n});
            s->Close();
        }(l, scfg, serverDone));
        auto raw = co_await net::DialTCP(runtime::Context::Background(), Loopback(port));
        if (!raw) {
            EchRun failed;
            failed.err = raw.Err();
            co_return failed;
        }
        // Placed below TLS, so it records the bytes as they go onto the wire, encrypted records
        // included.
        auto rec = std::make_shared<Recorder>(*raw);
        auto echConfig = std::make_shared<Config>();
        // The captured list is safe to use across the await because the lambda lives in echConfig,
        // which lasts until the run ends.
        echConfig->GetEncryptedClientHelloConfigList =
            [list](runtime::ContextPtr, std::string) -> Task<Result<Bytes>> { co_return list; };
        tls::Config cfg;
        cfg.ServerName = "inner.test";
        cfg.RootCAs = *tls::NewRootsFromPEM(pki.caPem);
        // Must come before the client is created, as the client is built from cfg with the list
        // already in it.
        Error handled = co_await ClientHandleImitating(echConfig, runtime::Context::Background(), cfg);
        if (handled) {
            run.err = handled;
            co_return run;
        }
        auto c =
            hello == Hello::kDefault ? tls::Client(rec, cfg) : tls::UClient(rec, cfg, tls::HelloChrome_133);
        if (hello == Hello::kBrowserRebuilt) {
            // Builds the hello ahead of Handshake, so this run covers a rebuilt hello and not the
            // one drawn from the browser profile.
            run.err = tls::BuildWebsocketHandshakeState(*c);
            if (run.err) co_return run;
        }
        run.err = co_await c->Handshake();
        run.client = c->State();
        if (!run.err) run.echo = co_await tests::support::EchoOnce(*c, "inside");
        c->Close();
        l->Close();
        // The server state may be read only after this wait. The server fires done straight after
        // its handshake, so a failed handshake does not block here.
        co_await serverDone->done.Wait();
        run.server = serverDone->state;
        std::lock_guard lock(rec->mu);
        run.written = rec->written;
        co_return run;
    });
}

TEST(ECH, HandshakeHidesTheInnerName) {
    // The certificate needs both names: inner.test for accepted runs, and public.test for the
    // rejected one, where the client checks the server against the public name before it reports
    // the rejection.
    auto pki = tests::support::MakeTestPki("ec", {"DNS:inner.test", "DNS:public.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    auto kp = tls::X509KeyPair(pki->certPem, pki->keyPem);
    ASSERT_TRUE(kp);
    EchKeys keys = MakeEchKeys(9, "public.test");
    auto scfg = std::make_shared<tls::ServerConfig>();
    scfg->Certificates = {*kp};
    ASSERT_FALSE(LoadECHKey(keys.pem, *scfg));
    for (Hello hello : {Hello::kBrowser, Hello::kBrowserRebuilt, Hello::kDefault}) {
        // Names the failing variant in the output by its number, from 0 for kBrowser to 2 for
        // kDefault.
        SCOPED_TRACE(int(hello));
        EchRun run = RunEch(*pki, scfg, keys.list, hello);
        ASSERT_FALSE(run.err) << run.err.Message();
        EXPECT_TRUE(run.client.ECHAccepted);
        EXPECT_TRUE(run.server.ECHAccepted);
        EXPECT_EQ(run.server.ServerName, "inner.test");
        EXPECT_EQ(run.echo, "inside");
        // The outer hello as sent: the public name in its SNI, the inner name nowhere.
        ASSERT_GT(run.written.size(), 5u);
        // A TLS record starts with a type byte, two version bytes and a big-endian length: bytes 2
        // and 5 give 2 * 256 + 5 = 517. The hello follows at offset 5, and the size check above
        // keeps these reads in range.
        size_t len = size_t{run.written[3]} << 8 | run.written[4];
        auto outer = tls::ParseClientHello(tls::ByteView(run.written).subspan(5, len));
        ASSERT_TRUE(outer) << outer.Err().Message();
        EXPECT_EQ(outer->ServerName, "public.test");
        EXPECT_TRUE(outer->HasEch);
        const std::string inner = "inner.test";
        // Searches the whole recording, not just the first record, so the name may not appear in
        // clear at any later point either.
        EXPECT_EQ(std::search(run.written.begin(), run.written.end(), inner.begin(), inner.end()),
                  run.written.end());
    }

    // A server without the keys completes with the outer hello; the client then refuses it.
    auto plain = std::make_shared<tls::ServerConfig>();
    plain->Certificates = {*kp};
    EchRun rejected = RunEch(*pki, plain, keys.list);
    ASSERT_TRUE(rejected.err);
    // The error type matters: another handshake failure, such as a bad certificate, would also set
    // err but would not show that ECH was refused.
    EXPECT_NE(errors::As<tls::ECHRejectionError>(rejected.err), nullptr) << rejected.err.Message();
    EXPECT_FALSE(rejected.client.ECHAccepted);
}

}  // namespace
}  // namespace core::ech
