/*
 * Runs TLS clients against TLS servers over an in-memory pipe, loopback TCP, an outer TLS session
 * or an OpenSSL process, and compares the errors, negotiated state and bytes seen at the two ends.
 * Handshake starts the server through Background while its caller awaits the client, because
 * neither end can finish alone. Test bodies enter a coroutine through runtime::RunSync, which
 * blocks, so their lambdas may refer to locals of the test. Certificates come from PKIs generated
 * at run time, and many tests share the one ServerPki builds. The pool tests need no connection:
 * they compare a lazily decoded system pool with one filled from the same PEM text.
 */
#include "core/engine/common/stdtls/stdtls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/internal.h"
#include "tests/support/home.h"
#include "tests/support/loopback.h"
#include "tests/support/tls_peers.h"

namespace core::stdtls {
namespace {

using namespace std::chrono_literals;
using tests::support::MakeTestPki;
using tests::support::OpenSSLServer;
using tests::support::TestPki;

// One generated CA with the leaf it issued, in two forms: the PEM files, which the OpenSSL tools
// need, and the parsed leaf and root pool, which go straight into a Config.
struct Pki {
    TestPki files;
    Certificate leaf;
    CertPoolPtr roots;
};

// Builds the files first and then parses the key pair and CA out of them. A failure is thrown,
// since some callers initialise a static with the result; a static whose initialiser throws stays
// uninitialised, and the next call tries again.
Pki MakePki(const std::string& keyType, const std::vector<std::string>& names, bool expired = false) {
    auto made = MakeTestPki(keyType, names, expired);
    if (!made) throw std::runtime_error(made.Err().Message());
    Pki p;
    p.files = std::move(*made);
    auto pair = X509KeyPair(p.files.certPem, p.files.keyPem);
    if (!pair) throw std::runtime_error(pair.Err().Message());
    p.leaf = std::move(*pair);
    p.roots = std::make_shared<CertPool>();
    p.roots->AppendCertsFromPEM(p.files.caPem);
    return p;
}

const Pki& ServerPki() {
    static const Pki p = MakePki("ec", {"DNS:peer.test", "IP:127.0.0.1"});
    return p;
}

// Returns a new Config each time, so a test may change fields freely. The root pool behind it is
// the shared one, however, and appending to it would change what other tests trust.
std::shared_ptr<Config> ClientConfig(std::string name = "peer.test") {
    auto c = std::make_shared<Config>();
    c->ServerName = std::move(name);
    c->RootCAs = ServerPki().roots;
    return c;
}

std::shared_ptr<Config> ServerConfig() {
    auto c = std::make_shared<Config>();
    c->Certificates = {ServerPki().leaf};
    return c;
}

// Gives a view of the string's bytes without copying them, so the string must outlive the use.
// Passing a literal inside a co_await expression is fine: the temporary string lives until the
// whole expression ends, suspension included.
std::span<const uint8_t> Text(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The seed fixes the sequence, so a failure repeats with the same bytes. Tests use a different
// seed for each direction, so that data delivered to the wrong side can't compare equal.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Reads until an error, and end of stream counts as one, so the peer must half-close or close for
// this to return. The connection is held by value to stay alive while the task is suspended; end,
// when given, must outlive the task.
Task<std::vector<uint8_t>> ReadAll(net::ConnPtr c, Error* end = nullptr) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(20000);
    for (;;) {
        net::IoResult r = co_await c->Read(chunk);
        // Appending comes before the error check because a read may deliver its last bytes
        // together with the error.
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(r.n));
        if (r.err) {
            if (end) *end = r.err;
            break;
        }
    }
    co_return out;
}

// Runs a task in the background of the current loop; Wait returns its result.
template <class T>
class Background {
  public:
    explicit Background(Task<T> task) {
        // The lambda captures nothing and takes the task and state as parameters. Parameters are
        // moved into the coroutine's own frame, while captures would live in the closure, which is
        // gone once this statement ends.
        runtime::Spawn([](Task<T> t, std::shared_ptr<State> s) -> Task<void> {
            // The value is stored before the event fires, so that a waiter which wakes up finds it
            // set.
            s->value = co_await std::move(t);
            s->done.Fire();
        }(std::move(task), state_));
    }
    // Moves the result out of the shared state, so it is meant to be called once for each
    // Background. It may be called before or after the task has finished.
    Task<T> Wait() {
        co_await state_->done.Wait();
        co_return std::move(*state_->value);
    }

  private:
    // Owned jointly by the Background and the coroutine it spawned, so a Background may be
    // destroyed while its task is still running.
    struct State {
        std::optional<T> value;
        runtime::Event done;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A client and a server handshaking over the two ends; the errors of both.
struct Pair {
    // Both pointers are set even after a failed handshake; the errors tell whether an end is
    // usable.
    ConnPtr client, server;
    Error clientErr, serverErr;
};

// Runs both handshakes at once and returns when both are over. The failures are handed back in the
// Pair rather than checked here, because many tests expect one.
Task<Pair> Handshake(net::ConnPtr c, net::ConnPtr s, ConfigPtr clientCfg, ConfigPtr serverCfg) {
    Pair p;
    p.client = Client(std::move(c), std::move(clientCfg));
    p.server = Server(std::move(s), std::move(serverCfg));
    auto server = p.server;
    // The server has to be under way before the client is awaited: the client waits for the
    // server's answer to its hello, so running the two one after the other would never finish.
    Background<Error> serving(
        [](ConnPtr srv) -> Task<Error> { co_return co_await srv->Handshake(); }(server));
    p.clientErr = co_await p.client->Handshake();
    // A client that failed may leave the server waiting for more.
    if (p.clientErr) p.client->Close();
    p.serverErr = co_await serving.Wait();
    // Under TLS 1.3 the client may have succeeded although the server failed. Closing the server
    // makes such a client's next read end instead of waiting for data that won't come.
    if (p.serverErr) p.server->Close();
    co_return p;
}

TEST(Stdtls, OverAnInMemoryPipe) {
    runtime::RunSync([]() -> Task<void> {
        auto [a, b] = deadline::Pipe();
        auto cc = ClientConfig();
        cc->NextProtos = {"h2", "http/1.1"};
        auto sc = ServerConfig();
        // The client names h2 first but the server knows just http/1.1, so the one protocol they
        // share must win.
        sc->NextProtos = {"http/1.1"};
        Pair p = co_await Handshake(a, b, cc, sc);
        EXPECT_FALSE(p.clientErr) << p.clientErr.Message();
        EXPECT_FALSE(p.serverErr) << p.serverErr.Message();
        ConnectionState cs = p.client->State(), ss = p.server->State();
        EXPECT_EQ(cs.Version, VersionTLS13);
        EXPECT_EQ(cs.NegotiatedProtocol, "http/1.1");
        EXPECT_EQ(ss.NegotiatedProtocol, "http/1.1");
        EXPECT_EQ(ss.ServerName, "peer.test");
        // The peer sends the leaf alone. The root in the verified chain below comes from the
        // client's own pool, which is why that chain has two certificates and this list one.
        EXPECT_EQ(cs.PeerCertificates, std::vector<Bytes>{ServerPki().leaf.Chain[0]});
        EXPECT_EQ(cs.VerifiedChains.size(), 1u);
        // EXPECT_EQ carries on after a failure, so the empty case is handled here instead of
        // indexing into an empty vector.
        EXPECT_EQ(cs.VerifiedChains.empty() ? 0 : cs.VerifiedChains[0].size(), 2u);  // leaf and root
        EXPECT_TRUE(cs.HandshakeComplete);
        // Both ends derive this from the session's secrets, so the same label, context and length
        // must give the same 32 bytes. Each result is tested before it is dereferenced.
        auto ekm = cs.ExportKeyingMaterial("EXPORTER-test", {}, 32);
        auto skm = ss.ExportKeyingMaterial("EXPORTER-test", {}, 32);
        EXPECT_TRUE(ekm && skm && *ekm == *skm);

        // Both directions at once; the client half-closes and still reads the server's answer.
        auto payload = RandomBytes(300000, 1);
        // The reader starts before the write so that the write can't stall on a pipe nobody
        // empties. At no more than 16384 bytes of plaintext in a TLS record, the 300000 bytes take
        // at least 19 records.
        Background<std::vector<uint8_t>> serverRead(ReadAll(p.server));
        auto w = co_await p.client->Write(payload);
        EXPECT_FALSE(w.err);
        // Half-closing ends the server's ReadAll with the whole payload. It shuts this direction
        // alone: the late write below must fail with ErrShutdown, while the 70000 bytes coming
        // back are still read.
        EXPECT_FALSE(p.client->CloseWrite());
        EXPECT_EQ(co_await serverRead.Wait(), payload);
        auto after = co_await p.client->Write(Text("late"));
        EXPECT_TRUE(errors::Is(after.err, ErrShutdown));
        auto answer = RandomBytes(70000, 2);
        Background<std::vector<uint8_t>> clientRead(ReadAll(p.client));
        EXPECT_FALSE((co_await p.server->Write(answer)).err);
        EXPECT_FALSE(p.server->CloseWrite());
        EXPECT_EQ(co_await clientRead.Wait(), answer);
        p.client->Close();
        p.server->Close();
    });
}

TEST(Stdtls, NestedInsideTLSOverTCP) {
    runtime::RunSync([]() -> Task<void> {
        auto tcp = co_await tests::support::LoopbackPair();
        // The outer session serves as the transport for the inner one, so the inner handshake and
        // data pass through the outer connection's Read and Write.
        Pair outer = co_await Handshake(tcp.client, tcp.server, ClientConfig(), ServerConfig());
        EXPECT_FALSE(outer.clientErr || outer.serverErr);
        // The ASSERT macros leave with a plain return, which a coroutine doesn't allow, so the
        // test expects first and then leaves by hand with co_return.
        if (outer.clientErr || outer.serverErr) co_return;
        auto cc = ClientConfig();
        cc->NextProtos = {"inner"};
        auto sc = ServerConfig();
        sc->NextProtos = {"inner"};
        Pair inner = co_await Handshake(outer.client, outer.server, cc, sc);
        EXPECT_FALSE(inner.clientErr) << inner.clientErr.Message();
        EXPECT_FALSE(inner.serverErr) << inner.serverErr.Message();
        if (inner.clientErr || inner.serverErr) co_return;
        EXPECT_EQ(inner.client->State().NegotiatedProtocol, "inner");
        // Upstream hands back the very connection the inner client was built on, compared here by
        // pointer.
        EXPECT_EQ(inner.client->Upstream(), outer.client);
        auto up = RandomBytes(1 << 20, 3), down = RandomBytes(1 << 20, 4);
        // Both readers and one writer run in the background while the other writer is awaited, so
        // 1 MiB flows each way at once. Were an end to finish writing before it read, both could
        // block on full buffers.
        Background<std::vector<uint8_t>> serverRead(ReadAll(inner.server));
        Background<std::vector<uint8_t>> clientRead(ReadAll(inner.client));
        Background<net::IoResult> serverWrite(inner.server->Write(down));
        EXPECT_FALSE((co_await inner.client->Write(up)).err);
        // Each write side is closed once its own write is over; without that the ReadAll at the
        // far end would never return.
        inner.client->CloseWrite();
        EXPECT_FALSE((co_await serverWrite.Wait()).err);
        inner.server->CloseWrite();
        EXPECT_EQ(co_await serverRead.Wait(), up);
        EXPECT_EQ(co_await clientRead.Wait(), down);
        inner.client->Close();
        inner.server->Close();
    });
}

struct VerifyCase {
    const char* name;
    std::string serverName;
    // Looked at only when expired is false, because an expired case brings its own roots.
    bool trustRoots;
    bool expired;
    const char* want;  // a part of the client's error; null for success
};

class Verification : public testing::TestWithParam<VerifyCase> {};

TEST_P(Verification, ChecksRootsNamesAndTime) {
    const VerifyCase& c = GetParam();
    // This leaf has a CA of its own, and the expired case trusts that CA, so the dates are the one
    // thing left to object to.
    static const Pki expired = MakePki("rsa", {"DNS:peer.test"}, true);
    auto cc = std::make_shared<Config>();
    cc->ServerName = c.serverName;
    // The expired case is picked first, then the shared roots, and otherwise a pool with nothing
    // in it, under which the server's leaf has an unknown issuer.
    cc->RootCAs = c.expired ? expired.roots : c.trustRoots ? ServerPki().roots : std::make_shared<CertPool>();
    auto sc = std::make_shared<Config>();
    sc->Certificates = {c.expired ? expired.leaf : ServerPki().leaf};
    Pair p = runtime::RunSync([&]() -> Task<Pair> {
        auto [a, b] = deadline::Pipe();
        co_return co_await Handshake(a, b, cc, sc);
    });
    if (!c.want) {
        EXPECT_FALSE(p.clientErr) << p.clientErr.Message();
        return;
    }
    ASSERT_TRUE(p.clientErr);
    // The whole text is compared, so the wording and its prefixes are part of what is tested.
    EXPECT_EQ(p.clientErr.Message(), c.want);
    // The server hears why (when the client got as far as to say hello).
    if (c.serverName.empty()) return;
    ASSERT_TRUE(p.serverErr);
    EXPECT_NE(p.serverErr.Message().find("remote error: tls: "), std::string::npos) << p.serverErr.Message();
}

// The address case matches the leaf's IP entry rather than a DNS name, and no_name fails before a
// hello is sent. The last argument turns each case's name into part of the test name, so names
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Verification,
    testing::Values(
        VerifyCase{"trusted", "peer.test", true, false, nullptr},
        VerifyCase{"address", "127.0.0.1", true, false, nullptr},
        VerifyCase{"unknown_authority", "peer.test", false, false,
                   "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
        VerifyCase{
            "other_name", "other.test", true, false,
            "tls: failed to verify certificate: x509: certificate is valid for peer.test, not other.test"},
        VerifyCase{"expired", "peer.test", true, true,
                   "tls: failed to verify certificate: x509: certificate has expired or is not yet valid"},
        VerifyCase{"no_name", "", true, false,
                   "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"}),
    [](const auto& info) { return std::string(info.param.name); });

// A deferred pool gets its roots from a callback. Creating it and asking Resolved must not call
// that callback; the first verification must, and later ones reuse the answer.
TEST(CertPool, DeferredAsksItsBaseOnceAtFirstUse) {
    Pki pki = MakePki("ec", {"DNS:peer.test"});
    // Atomic because the callback runs on whichever of the threads below gets there first.
    std::atomic<int> asked{0};
    auto pool = CertPool::Deferred([&] {
        ++asked;
        return pki.roots;
    });
    EXPECT_FALSE(pool->Resolved());
    EXPECT_EQ(asked.load(), 0);
    // Verifications racing the first use all see the base's roots.
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            // Verify returns an error, so the negation counts a success. The null argument leaves
            // out the verified chains, which aren't needed here.
            if (!pool->Verify(pki.leaf.Chain, "peer.test", std::chrono::system_clock::now(),
                              CertPool::Usage::kServerAuth, nullptr))
                ++verified;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(verified.load(), 4);
    // Four verifications succeeded but the base was asked once, so the threads that lost the race
    // waited for its roots instead of failing against an empty pool.
    EXPECT_EQ(asked.load(), 1);
    EXPECT_TRUE(pool->Resolved());
    EXPECT_EQ(pool->Clone()->Len(), 1u);
    // A callback that returns a null pool is accepted and counts as no roots.
    EXPECT_EQ(CertPool::Deferred([] { return CertPoolPtr(); })->Len(), 0u);
}

// The system's roots through $SSL_CERT_FILE alone, read as the process reads them at start.
CertPoolPtr SystemPoolOf(const std::string& bundle) {
    tests::support::TempDir dir;
    const std::string path = (dir.Path() / "roots.pem").string();
    tests::support::WriteFile(path, bundle);
    struct Env {
        const char* name;
        const char* value;
        // Empty when the variable wasn't set, which is different from being set to an empty
        // string; restoring has to tell the two apart.
        std::optional<std::string> kept;
    } env[] = {{"SSL_CERT_FILE", path.c_str(), {}}, {"SSL_CERT_DIR", nullptr, {}}};
    for (Env& e : env) {
        // The old value is copied before the change, since the pointer getenv returns may not
        // survive a setenv.
        if (const char* v = std::getenv(e.name)) e.kept = v;
        e.value ? setenv(e.name, e.value, 1) : unsetenv(e.name);
    }
    auto pool = LoadSystemCertPool();
    // Restoring comes before the error check, so a failed load that throws below still leaves the
    // environment as it was.
    for (const Env& e : env) e.kept ? setenv(e.name, e.kept->c_str(), 1) : unsetenv(e.name);
    if (!pool) throw std::runtime_error(pool.Err().Message());
    return *pool;
}

// A verification's answer: the error's text, or the chain it verified.
std::string Verdict(const CertPool& pool, const std::vector<Bytes>& chain, const std::string& name) {
    std::vector<std::vector<Bytes>> chains;
    Error err =
        pool.Verify(chain, name, std::chrono::system_clock::now(), CertPool::Usage::kServerAuth, &chains);
    if (err) return err.Message();
    std::string out = "verified";
    for (const auto& c : chains) {
        for (const Bytes& der : c) out += " " + std::string(der.begin(), der.end());
    }
    return out;
}

// The pki's CA issued again over the same key and name, for another span: both issue its leaf, so
// only the order of a pool's roots decides which one a verification's chain ends in.
std::string ReissuedCa(const Pki& pki, const std::string& days) {
    // The CA's key lies beside its certificate, and the new file goes there too. The days are part
    // of its name, so 40 and 50 give ca-40.pem and ca-50.pem and neither overwrites the other.
    const std::filesystem::path dir = pki.files.caPath.parent_path();
    const std::string out = (dir / ("ca-" + days + ".pem")).string();
    // The key and subject must be those of the first CA, or the leaf's signature and issuer name
    // would no longer fit the new certificate.
    const int status = tests::support::Run({tests::support::FindProgram("openssl"), "req", "-x509", "-new",
                                            "-key", (dir / "ca.key").string(), "-days", days, "-subj",
                                            "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                            "-addext", "keyUsage=critical,keyCertSign", "-out", out});
    if (status != 0) throw std::runtime_error("openssl req failed");
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The system's roots are read without decoding them and decoded by subject as verifications ask:
// every answer is the one of a pool that decoded them all at once, same-subject roots, a block
// that is no certificate and certificates added over them included.
TEST(SystemCertPool, LazyRootsVerifyAsRootsDecodedAtOnce) {
    const Pki a = MakePki("ec", {"DNS:peer.test"});
    const Pki b = MakePki("rsa", {"DNS:peer.test", "IP:127.0.0.1"});
    static const Pki expired = MakePki("ec", {"DNS:peer.test"}, true);
    // This CA is put in none of the bundles, yet its subject equals theirs. A lookup by subject
    // therefore finds candidates, and the signature check has to turn them down.
    const Pki outsider = MakePki("ec", {"DNS:peer.test"});  // every CA here is "CN=Test CA"
    const std::string a40 = ReissuedCa(a, "40"), a50 = ReissuedCa(a, "50");
    const std::string junk = "-----BEGIN CERTIFICATE-----\nMIIBAjCB\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string bundle;
        std::string added;  // PEM added over a copy of the pool
        // The length expected of both pools after the addition. Repeats count again: a and b with
        // a added once more make 3. Reading stops at a bad block: b, junk, a make 1.
        std::size_t len;
    } cases[] = {
        {"one", a.files.caPem, "", 1},
        {"several_of_one_subject", a.files.caPem + b.files.caPem + expired.files.caPem, "", 3},
        {"ends_at_a_bad_block", b.files.caPem + junk + a.files.caPem, "", 1},
        {"added_over", a.files.caPem, b.files.caPem, 2},
        {"added_twice", a.files.caPem + b.files.caPem, a.files.caPem, 3},
        {"reissued", a40 + b.files.caPem + a.files.caPem + a50, "", 4},
        {"reissued_added_over", a50 + b.files.caPem, a40 + a.files.caPem, 4},
    };
    // Each check runs against each bundle, including those that lack the CA concerned. No
    // particular answer is expected here, just the same one from both pools.
    const struct {
        const Pki* pki;
        std::string name;
    } checks[] = {{&a, "peer.test"},       {&b, "127.0.0.1"},        {&b, "other.test"},
                  {&expired, "peer.test"}, {&outsider, "peer.test"}, {&a, ""}};
    for (const Case& c : cases) {
        CertPoolPtr lazy = SystemPoolOf(c.bundle);
        auto eager = std::make_shared<CertPool>();
        eager->AppendCertsFromPEM(c.bundle);
        if (!c.added.empty()) {
            lazy = lazy->Clone();
            lazy->AppendCertsFromPEM(c.added);
            eager->AppendCertsFromPEM(c.added);
        }
        // Compared before the first verification, so Len has to count roots that haven't been
        // decoded yet.
        EXPECT_EQ(lazy->Len(), c.len) << c.name;
        EXPECT_EQ(eager->Len(), c.len) << c.name;
        // The checks share one lazy pool, so later ones meet roots that earlier ones have already
        // decoded; both states must give the eager pool's answer.
        for (const auto& check : checks) {
            EXPECT_EQ(Verdict(*lazy, check.pki->leaf.Chain, check.name),
                      Verdict(*eager, check.pki->leaf.Chain, check.name))
                << c.name << " " << check.name;
        }
    }
    // First verifications on many threads race to decode and add the same roots.
    CertPoolPtr shared = SystemPoolOf(a40 + b.files.caPem + a.files.caPem);
    // The reference answer comes from a second pool of the same bundle. Asking the shared pool
    // would decode its roots before the threads start, and there would be no race left to test.
    const std::string want =
        Verdict(*SystemPoolOf(a40 + b.files.caPem + a.files.caPem), a.leaf.Chain, "peer.test");
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // Each thread writes to its own slot, so the results need no lock. Even threads verify a's
        // leaf and odd ones b's, and as the CAs share a subject, both kinds go after the same
        // group of roots.
        threads.emplace_back([&, i] { got[i] = Verdict(*shared, (i % 2 ? b : a).leaf.Chain, "peer.test"); });
    }
    for (auto& t : threads) t.join();
    // The expected text is for a's leaf, so just the even slots are compared.
    for (std::size_t i = 0; i < got.size(); i += 2) EXPECT_EQ(got[i], want) << i;
    // The plain case, in words.
    CertPoolPtr one = SystemPoolOf(a.files.caPem);
    // rfind from position 0 is a prefix test. The space after the word means that at least one
    // certificate follows.
    EXPECT_EQ(Verdict(*one, a.leaf.Chain, "peer.test").rfind("verified ", 0), 0u);
    // The CA of b has the name of the root in the pool but another key, so a match by name isn't
    // enough.
    EXPECT_EQ(Verdict(*one, b.leaf.Chain, "peer.test"), "x509: certificate signed by unknown authority");
}

// The machine's own store: each root verifies as itself, and the names the pool offers as client
// authorities are the same, in the same order, as with every root decoded at start.
TEST(SystemCertPool, TheMachinesRootsVerifyAsBefore) {
    std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
    if (!in) GTEST_SKIP() << "no system bundle";
    std::stringstream text;
    text << in.rdbuf();
    CertPoolPtr lazy = SystemPoolOf(text.str());
    auto eager = std::make_shared<CertPool>();
    eager->AppendCertsFromPEM(text.str());
    // Guards against a nearly empty store, where the comparisons below would prove little.
    ASSERT_GT(eager->Len(), 10u);
    EXPECT_EQ(lazy->Len(), eager->Len());
    const std::vector<Bytes> roots = ParseCertificatesPEM(text.str());
    ASSERT_EQ(roots.size(), eager->Len());
    // Each root is offered as a chain of its own with no name to match. Some may be refused, for
    // instance for their dates, so the two verdicts are compared with each other and not with
    // success.
    for (const Bytes& root : roots) EXPECT_EQ(Verdict(*lazy, {root}, ""), Verdict(*eager, {root}, ""));
    // Lists the hash of each subject in the pool's order, first the roots in the lazy part and
    // then the ones held decoded. In the eager pool the names come from the second loop.
    auto names = [](const CertPool& pool) {
        std::vector<std::string> out;
        auto snap = pool.Current();
        if (snap->lazy) {
            for (const auto& c : snap->lazy->certs)
                out.push_back(std::to_string(X509_NAME_hash_ex(c->subject, nullptr, nullptr, nullptr)));
        }
        for (const auto& c : snap->certs)
            out.push_back(
                std::to_string(X509_NAME_hash_ex(X509_get_subject_name(c.get()), nullptr, nullptr, nullptr)));
        return out;
    };
    // By now the verifications above have made the lazy pool decode roots. Equal lists mean that
    // none of those is named a second time.
    EXPECT_EQ(names(*lazy), names(*eager));
}

TEST(Stdtls, InjectedClockDecidesValidity) {
    // A clock a year ahead finds the 30-day leaf expired.
    auto cc = ClientConfig();
    // Name and root are both in order, so the shifted time is the one check that can fail. The
    // clock belongs to this Config, and the server keeps its own.
    cc->Time = [] { return std::chrono::system_clock::now() + std::chrono::hours(24 * 365); };
    Pair p = runtime::RunSync([&]() -> Task<Pair> {
        auto [a, b] = deadline::Pipe();
        co_return co_await Handshake(a, b, cc, ServerConfig());
    });
    ASSERT_TRUE(p.clientErr);
    EXPECT_NE(p.clientErr.Message().find("expired"), std::string::npos) << p.clientErr.Message();
}

TEST(Stdtls, CallbacksSeeTheChainAndMayRefuse) {
    auto cc = ClientConfig();
    // Skipping turns off the built-in check of chain and name but not the two callbacks: both
    // still run, and either can end the handshake.
    cc->InsecureSkipVerify = true;
    std::vector<Bytes> seen;
    std::string sawName;
    cc->VerifyPeerCertificate = [&](const std::vector<Bytes>& raw,
                                    const std::vector<std::vector<Bytes>>& chains) {
        seen = raw;
        EXPECT_TRUE(chains.empty());  // no chain check when skipped
        return Error();
    };
    cc->VerifyConnection = [&](const ConnectionState& st) {
        sawName = st.ServerName;
        EXPECT_EQ(st.Version, VersionTLS13);
        return errors::New("pinned elsewhere");
    };
    Pair p = runtime::RunSync([&]() -> Task<Pair> {
        auto [a, b] = deadline::Pipe();
        co_return co_await Handshake(a, b, cc, ServerConfig());
    });
    ASSERT_TRUE(p.clientErr);
    EXPECT_EQ(p.clientErr.Message(), "pinned elsewhere");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], ServerPki().leaf.Chain[0]);
    EXPECT_EQ(sawName, "peer.test");
    // The client keeps the callback's own error, while the server learns of the refusal through a
    // general alert that carries none of its text.
    EXPECT_EQ(p.serverErr.Message(), "remote error: tls: bad certificate");
}

struct ClientAuthCase {
    const char* name;
    ClientAuthType auth;
    int clientCert;          // 0 none, 1 signed by the trusted CA, 2 by another CA
    const char* serverWant;  // null: both succeed
};

class ClientAuth : public testing::TestWithParam<ClientAuthCase> {};

TEST_P(ClientAuth, ServerChecksWhatTheClientPresents) {
    const ClientAuthCase& c = GetParam();
    // Two unrelated CAs issue leaves with the same name, and the server is told of the first
    // alone, so the issuer decides which client certificate is trusted.
    static const Pki trusted = MakePki("ec", {"DNS:client.test"});
    static const Pki other = MakePki("rsa", {"DNS:client.test"});
    auto sc = ServerConfig();
    sc->ClientAuth = c.auth;
    sc->ClientCAs = trusted.roots;
    std::vector<Bytes> serverSaw;
    // Records what the server took as the client's chain, so that an accepted case can be checked
    // for the right certificate and not just for the lack of an error.
    sc->VerifyConnection = [&](const ConnectionState& st) {
        serverSaw = st.PeerCertificates;
        return Error();
    };
    auto cc = ClientConfig();
    bool asked = false;
    cc->GetClientCertificate = [&](const CertificateRequestInfo& info) -> Result<CertificatePtr> {
        asked = true;
        EXPECT_FALSE(info.SignatureSchemes.empty());
        // A null certificate means the client goes on without one, and whether that is enough is
        // left to the server's policy.
        if (c.clientCert == 0) return CertificatePtr();
        return std::make_shared<const Certificate>(c.clientCert == 1 ? trusted.leaf : other.leaf);
    };
    Pair p = runtime::RunSync([&]() -> Task<Pair> {
        auto tcp = co_await tests::support::LoopbackPair();
        Pair r = co_await Handshake(tcp.client, tcp.server, cc, sc);
        // In TLS 1.3 the client is done before the server has read its certificate; the verdict
        // reaches it with its first read.
        if (!r.clientErr && r.serverErr) {
            // One byte is room enough, as this read is expected to bring the server's alert and no
            // data.
            uint8_t b[1];
            r.clientErr = (co_await r.client->Read(b)).err;
        }
        co_return r;
    });
    EXPECT_TRUE(asked);
    if (!c.serverWant) {
        EXPECT_FALSE(p.serverErr) << p.serverErr.Message();
        EXPECT_FALSE(p.clientErr) << p.clientErr.Message();
        if (c.clientCert) {
            ASSERT_FALSE(serverSaw.empty());
            EXPECT_EQ(serverSaw[0], (c.clientCert == 1 ? trusted : other).leaf.Chain[0]);
        }
        return;
    }
    ASSERT_TRUE(p.serverErr);
    EXPECT_EQ(p.serverErr.Message(), c.serverWant);
    ASSERT_TRUE(p.clientErr);
    EXPECT_NE(p.clientErr.Message().find("remote error: tls: "), std::string::npos) << p.clientErr.Message();
}

// RequireAnyClientCert accepts the leaf of the other CA because it asks for a certificate but not
// for a trusted issuer. VerifyClientCertIfGiven passes with none, as there is nothing to verify.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAuth,
    testing::Values(
        ClientAuthCase{"required_and_trusted", ClientAuthType::RequireAndVerifyClientCert, 1, nullptr},
        ClientAuthCase{"required_missing", ClientAuthType::RequireAndVerifyClientCert, 0,
                       "tls: client didn't provide a certificate"},
        ClientAuthCase{"required_untrusted", ClientAuthType::RequireAndVerifyClientCert, 2,
                       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
        ClientAuthCase{"any_untrusted", ClientAuthType::RequireAnyClientCert, 2, nullptr},
        ClientAuthCase{"if_given_missing", ClientAuthType::VerifyClientCertIfGiven, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// For each version, connects twice with the same configs: the first connection must be a full
// handshake and the second a resumed one.
TEST(Stdtls, ResumesWithTheSessionCache) {
    auto cc = ClientConfig();
    cc->ClientSessionCache = NewLRUClientSessionCache(8);
    // One server config serves all the connections, since the second connection presents a session
    // the first one was given.
    auto sc = ServerConfig();
    for (uint16_t version : {VersionTLS13, VersionTLS12}) {
        cc->MaxVersion = version;
        // The copy takes the session cache along. In the TLS 1.2 round that cache has already seen
        // TLS 1.3 sessions, so the first handshake being fresh also shows that those aren't
        // resumed under another version.
        auto fresh = std::make_shared<Config>(*cc);  // a copy compiles on its own
        bool resumed[2] = {};
        for (bool& r : resumed) {
            runtime::RunSync([&]() -> Task<void> {
                auto tcp = co_await tests::support::LoopbackPair();
                Pair p = co_await Handshake(tcp.client, tcp.server, fresh, sc);
                EXPECT_FALSE(p.clientErr || p.serverErr);
                // TLS 1.3 tickets come after the handshake: one read takes them in.
                Background<net::IoResult> reading([](ConnPtr c) -> Task<net::IoResult> {
                    uint8_t b[4];
                    co_return co_await c->Read(b);
                }(p.client));
                (void)co_await p.server->Write(Text("ping"));
                (void)co_await reading.Wait();
                r = p.client->State().DidResume;
                EXPECT_EQ(r, p.server->State().DidResume);
                // Holds for the resumed connection too, where the server sends no certificate: the
                // client has to restore the peer's chain from the saved session.
                EXPECT_EQ(p.client->State().PeerCertificates.size(), 1u);
                p.client->Close();
                p.server->Close();
            });
        }
        EXPECT_FALSE(resumed[0]) << version;
        EXPECT_TRUE(resumed[1]) << version;
    }
}

TEST(Stdtls, TalksToOpensslServer) {
    // With -www the OpenSSL server answers a GET with a status page and then closes, which is what
    // ends ReadAll below.
    auto server = OpenSSLServer::Start(ServerPki().files, {"-www", "-alpn", "h2,http/1.1"});
    ASSERT_TRUE(server) << server.Err().Message();
    auto cc = ClientConfig();
    cc->NextProtos = {"http/1.1"};
    cc->ClientSessionCache = NewLRUClientSessionCache();
    // Both rounds use the same cache. Reading the whole reply in round 0 also takes in the session
    // ticket, so round 1 must resume.
    for (int round = 0; round < 2; ++round) {
        runtime::RunSync([&]() -> Task<void> {
            auto raw = co_await net::DialTCP(
                runtime::Context::Background(),
                *netip::ParseAddrPort("127.0.0.1:" + std::to_string((*server)->Port())));
            EXPECT_TRUE(raw);
            if (!raw) co_return;
            auto c = Client(*raw, cc);
            Error err = co_await c->Handshake();
            EXPECT_FALSE(err) << err.Message();
            EXPECT_FALSE((co_await c->Write(Text("GET / HTTP/1.0\r\n\r\n"))).err);
            Error end;
            auto reply = co_await ReadAll(c, &end);
            std::string text(reply.begin(), reply.end());
            // The status line with its line break is exactly 17 characters; the rest of the page
            // varies and is printed on a failure.
            EXPECT_EQ(text.substr(0, 17), "HTTP/1.0 200 ok\r\n") << text;
            EXPECT_EQ(c->State().NegotiatedProtocol, "http/1.1");
            EXPECT_EQ(c->State().DidResume, round == 1);
            c->Close();
        });
    }
}

// A peer that speaks bytes of its own choosing to our client.
struct BadInputCase {
    const char* name;
    std::string bytes;    // what the peer sends, then it closes
    bool afterHandshake;  // sent on the raw connection once a real handshake is done
    const char* want;     // the client's error
};

class BadInput : public testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, EndsTheConnectionWithAnError) {
    const BadInputCase& c = GetParam();
    // The peer's bytes go to the raw TCP connection beneath TLS, so the client receives them as if
    // they were records.
    Error got = runtime::RunSync([&]() -> Task<Error> {
        auto tcp = co_await tests::support::LoopbackPair();
        auto client = Client(tcp.client, ClientConfig());
        if (c.afterHandshake) {
            auto server = Server(tcp.server, ServerConfig());
            Background<Error> serving(
                [](ConnPtr s) -> Task<Error> { co_return co_await s->Handshake(); }(server));
            Error err = co_await client->Handshake();
            EXPECT_FALSE(err);
            EXPECT_FALSE(co_await serving.Wait());
        } else {
            // Without a real handshake the peer first reads the client's hello, so the bad bytes
            // arrive as the answer to it.
            Background<Error> draining([](net::ConnPtr s) -> Task<Error> {
                uint8_t b[512];
                (void)co_await s->Read(b);  // the ClientHello
                co_return Error();
            }(tcp.server));
            // The result isn't waited for here: a failed handshake is expected to show up as the
            // error of the reads below.
            Background<Error> handshaking(client->Handshake());
            (void)co_await draining.Wait();
        }
        (void)co_await tcp.server->Write(Text(c.bytes));
        // Closing right after the bytes turns a record that promised more into an unexpected end;
        // with no bytes sent the stream stops between records, which counts as a plain EOF.
        tcp.server->Close();
        uint8_t buf[1024];
        net::IoResult r;
        // At least one read is made, since the result starts without an error. The limit of four
        // keeps the test from looping if reads go on succeeding.
        for (int i = 0; i < 4 && !r.err; ++i) r = co_await client->Read(buf);
        client->Close();
        co_return r.err;
    });
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Message(), c.want);
}

std::string Repeat(char ch, size_t n) { return std::string(n, ch); }

// Strings holding zero bytes are built with an explicit length, as they would otherwise stop at
// the first one. The last two header bytes give the record's length: 00 40 promises 64 bytes and 2
// follow, ff ff is far above the limit, 00 20 promises the 32 that do follow but can't be
// decrypted, and 01 00 promises 256 where 40 follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    testing::Values(BadInputCase{"http_answer", "HTTP/1.1 400 Bad Request\r\n\r\n", false,
                                 "tls: first record does not look like a TLS handshake"},
                    BadInputCase{"truncated_hello", std::string("\x16\x03\x03\x00\x40\x02\x00", 7), false,
                                 "unexpected EOF"},
                    BadInputCase{"oversized_record",
                                 std::string("\x16\x03\x03\xff\xff", 5) + Repeat('a', 100), false,
                                 "tls: oversized record received"},
                    BadInputCase{"garbage_record", std::string("\x17\x03\x03\x00\x20", 5) + Repeat('x', 32),
                                 true, "tls: bad record MAC"},
                    BadInputCase{"truncated_record", std::string("\x17\x03\x03\x01\x00", 5) + Repeat('x', 40),
                                 true, "unexpected EOF"},
                    BadInputCase{"clean_end", "", true, "EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same for our server: what a client sends in place of a hello ends the handshake.
TEST(Stdtls, ServerRefusesWhatIsNoClientHello) {
    // The second input announces a record of 512 bytes (02 00) and stops after 6. The third is a
    // complete record of 4 bytes that holds a hello with an empty body, so it fails on its content
    // and not on a missing end.
    const std::pair<std::string, const char*> cases[] = {
        {"GET / HTTP/1.1\r\nHost: peer.test\r\n\r\n", "tls: first record does not look like a TLS handshake"},
        {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "unexpected EOF"},
        {std::string("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9), "tls: length too short"},
    };
    for (const auto& [bytes, want] : cases) {
        Error got = runtime::RunSync([&]() -> Task<Error> {
            auto tcp = co_await tests::support::LoopbackPair();
            auto server = Server(tcp.server, ServerConfig());
            Background<Error> serving(server->Handshake());
            (void)co_await tcp.client->Write(Text(bytes));
            // Half-closing ends the server's input, so it doesn't wait for the rest of a short
            // record, yet leaves the client's side open to receive what the server still sends.
            tcp.client->CloseWrite();
            Error err = co_await serving.Wait();
            tcp.client->Close();
            server->Close();
            co_return err;
        });
        ASSERT_TRUE(got) << want;
        EXPECT_EQ(got.Message(), want);
    }
}

TEST(Stdtls, PassedDeadlineIsNotKept) {
    runtime::RunSync([]() -> Task<void> {
        auto tcp = co_await tests::support::LoopbackPair();
        Pair p = co_await Handshake(tcp.client, tcp.server, ClientConfig(), ServerConfig());
        EXPECT_FALSE(p.clientErr || p.serverErr);
        // The deadline is already past, so the read must time out at once although no data is on
        // its way.
        p.client->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
        uint8_t buf[16];
        auto r = co_await p.client->Read(buf);
        EXPECT_TRUE(errors::IsTimeout(r.err)) << r.err.Message();
        // An empty deadline lifts the limit. The next read must then succeed, so the timeout may
        // not stay behind as a lasting error of the TLS connection.
        p.client->SetReadDeadline({});
        (void)co_await p.server->Write(Text("after"));
        r = co_await p.client->Read(buf);
        EXPECT_FALSE(r.err) << r.err.Message();
        EXPECT_EQ(std::string(buf, buf + r.n), "after");
        p.client->Close();
        p.server->Close();
    });
}

TEST(Stdtls, RelaysThroughTheIdleReadPath) {
    // The relay waits on the TLS side without a buffer (WaitReadable) and drains it with TryRead.
    runtime::RunSync([]() -> Task<void> {
        auto tls = co_await tests::support::LoopbackPair();
        auto plain = co_await tests::support::LoopbackPair();
        Pair p = co_await Handshake(tls.client, tls.server, ClientConfig(), ServerConfig());
        EXPECT_FALSE(p.clientErr || p.serverErr);
        // The relay joins the two pairs: what p.client writes comes out at plain.client, and the
        // other way round. It runs on its own, and the test watches it only through the outer
        // ends.
        runtime::Spawn(net::Relay(p.server, plain.server));
        auto up = RandomBytes(500000, 5), down = RandomBytes(400000, 6);
        Background<std::vector<uint8_t>> farRead(ReadAll(plain.client));
        Background<std::vector<uint8_t>> clientRead(ReadAll(p.client));
        EXPECT_FALSE((co_await p.client->Write(up)).err);
        // The half-close has to travel through the relay for farRead to end, and it must leave the
        // way back open, because the 400000 bytes of the answer are sent after it.
        p.client->CloseWrite();
        EXPECT_EQ(co_await farRead.Wait(), up);
        EXPECT_FALSE((co_await plain.client->Write(down)).err);
        plain.client->CloseWrite();
        EXPECT_EQ(co_await clientRead.Wait(), down);
        p.client->Close();
        plain.client->Close();
    });
}

// A stream below TLS that cannot wait without a buffer (as a datagram session) and holds its
// second read until let go, so that the client's Finished and first data arrive in one read.
class HeldSecondRead final : public net::Conn {
  public:
    explicit HeldSecondRead(net::ConnPtr inner) : inner_(std::move(inner)) {}
    // Fired by the test when the second read may go ahead.
    runtime::Event release;
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        // The count is raised before the comparison, so the first read, which brings the
        // ClientHello, passes at once and the second waits. Later reads aren't held.
        if (++reads_ == 2) co_await release.Wait();
        co_return co_await inner_->Read(p);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
    Error Close() override { return inner_->Close(); }
    net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

  private:
    net::ConnPtr inner_;
    int reads_ = 0;
};

TEST(Stdtls, DataReadWithTheLastHandshakeFlightIsReadable) {
    runtime::RunSync([]() -> Task<void> {
        auto tcp = co_await tests::support::LoopbackPair();
        auto held = std::make_shared<HeldSecondRead>(tcp.server);
        ConnPtr client = Client(tcp.client, ClientConfig());
        ConnPtr server = Server(held, ServerConfig());
        Background<Error> serving([](ConnPtr s) -> Task<Error> { co_return co_await s->Handshake(); }(server));
        // Succeeds although the server is still held: a TLS 1.3 client is done as soon as it has
        // sent its Finished message.
        EXPECT_FALSE(co_await client->Handshake());
        EXPECT_FALSE((co_await client->Write(Text("first"))).err);
        // Must come after the write above. Released earlier, the server could read the Finished
        // message alone, and the data would arrive in a separate read.
        held->release.Fire();
        EXPECT_FALSE(co_await serving.Wait());
        // Idle readers wait without a buffer: what OpenSSL already holds must count as readable.
        EXPECT_FALSE(co_await server->WaitReadable());
        uint8_t buf[16];
        // TryRead doesn't suspend, so the data must be there already; the socket has nothing more
        // to deliver.
        net::IoResult r = server->TryRead(buf);
        EXPECT_EQ(std::string(buf, buf + r.n), "first") << r.err.Message();
        client->Close();
        server->Close();
    });
}

TEST(Stdtls, OperationsFromAnotherLoopHopHome) {
    if (runtime::LoopCount() < 2) GTEST_SKIP() << "one loop only";
    auto tcp = tests::support::LoopbackPairSync();
    // The handshake is over before another loop touches the connection, so the test covers reads
    // and writes from a foreign loop and not the setup.
    auto p = runtime::RunSync(Handshake(tcp.client, tcp.server, ClientConfig(), ServerConfig()));
    ASSERT_FALSE(p.clientErr || p.serverErr);
    auto done = std::make_shared<runtime::Event>();
    std::string got;
    // The lambda takes its inputs as parameters because the coroutine outlives the closure. The
    // pointer to got stays valid, as the test goes on to wait for the event.
    runtime::SpawnOn(runtime::LoopAt(1),
                     [](ConnPtr c, std::string* out, std::shared_ptr<runtime::Event> d) -> Task<void> {
                         uint8_t buf[16];
                         auto r = co_await c->Read(buf);
                         out->assign(buf, buf + r.n);
                         (void)co_await c->Write(Text("back"));
                         // Fired last, after got is filled and the answer written, so whoever
                         // waits for it finds both done.
                         d->Fire();
                     }(p.client, &got, done));
    runtime::RunSync([&]() -> Task<void> {
        (void)co_await p.server->Write(Text("there"));
        co_await done->Wait();
        uint8_t buf[16];
        auto r = co_await p.server->Read(buf);
        EXPECT_EQ(std::string(buf, buf + r.n), "back");
    });
    // Can be read without a lock: the RunSync above returned only after the event had fired.
    EXPECT_EQ(got, "there");
    p.client->Close();
    p.server->Close();
}

}  // namespace
}  // namespace core::stdtls
