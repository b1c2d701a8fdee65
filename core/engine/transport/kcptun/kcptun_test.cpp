/*
 * Checks the settings, the ciphers and the compression by themselves, then whole tunnels over
 * loopback UDP, against our own other end and against an installed kcptun. The tunnel tests send
 * pattern bytes down a stream and compare the echo; those that need the installed program skip
 * when it is missing. Test bodies are coroutines under RunSync, so they use EXPECT with an early
 * co_return, because the plain return inside ASSERT does not compile there. Where our server runs,
 * its socket is closed before the test waits for the served event, since Serve goes on until
 * accepting fails.
 */
#include "core/engine/transport/kcptun/kcptun.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "tests/support/echo.h"
#include "tests/support/loopback.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace core::kcptun {
namespace {

using runtime::RunSync;
using tests::support::PatternBytes;

// Settings go through FillDefaults first and NewBlock or Validate after, in the order the tunnel
// itself uses. The expected Interval of 30 comes from the "fast" preset, which FillDefaults
// applies over the plain default of 50.
TEST(KcptunConfig, DefaultsPresetsAndFallbacks) {
    Config empty;
    empty.FillDefaults();
    EXPECT_EQ(empty.Key, kDefaultKey);
    EXPECT_EQ(empty.Crypt, "aes");
    EXPECT_EQ(empty.Mode, "fast");
    EXPECT_EQ(empty.NoDelay, 0);
    EXPECT_EQ(empty.Interval, 30);
    EXPECT_EQ(empty.Resend, 2);
    EXPECT_EQ(empty.NoCongestion, 1);
    EXPECT_EQ(empty.Conn, 1);
    EXPECT_EQ(empty.DataShard, 10);
    EXPECT_EQ(empty.ParityShard, 3);
    EXPECT_EQ(empty.MTU, 1350);
    EXPECT_EQ(empty.SndWnd, 128);
    EXPECT_EQ(empty.RcvWnd, 512);
    EXPECT_TRUE(NewBlock(empty));

    // The preset wins over a value the caller chose: 77 is not zero, so the default leaves it, and
    // then the "fast3" row writes 10.
    Config fast3{.Mode = "fast3", .Interval = 77};
    fast3.FillDefaults();
    EXPECT_EQ(fast3.Interval, 10);
    EXPECT_EQ(fast3.NoDelay, 1);
    // "manual" has no row in the preset table, so the default Interval of 50 stays in place.
    Config manual{.Mode = "manual"};
    manual.FillDefaults();
    EXPECT_EQ(manual.Interval, 50);

    // NewBlock takes the settings by reference and writes "aes" back for a name it does not know,
    // so the test can see the fallback in Crypt as well as in the block it gets.
    Config sm4{.Crypt = "sm4"};
    sm4.FillDefaults();
    EXPECT_TRUE(NewBlock(sm4));
    EXPECT_EQ(sm4.Crypt, "aes");
    // "null" means no cipher object at all, which is why the client and the server test block_
    // before they clone it. "none" is a different setting and does get an object.
    Config null{.Crypt = "null"};
    EXPECT_FALSE(NewBlock(null));

    Config v3{.SmuxVer = 3};
    v3.FillDefaults();
    EXPECT_EQ(v3.SmuxVer, 2);
    // FillDefaults does not pull an odd Conn into range: 70000 is not zero, so it stays and
    // Validate reports it with the number as given.
    Config bad{.Conn = 70000};
    bad.FillDefaults();
    EXPECT_EQ(bad.Validate().Message(), "kcptun: conn 70000 out of range 1 to 65535");
}

// "aes-128-gcm" is AES-128-GCM under the first 16 bytes of the derived key: a packet it seals opens
// with a plain AES-128-GCM of those bytes (nonce first, tag last), and a changed byte fails.
TEST(KcptunConfig, Aes128GcmSealsWithTheFirst16KeyBytes) {
    Config c{.Key = "tunnel key", .Crypt = "aes-128-gcm"};
    c.FillDefaults();
    kcp::BlockCryptPtr block = NewBlock(c);
    ASSERT_TRUE(block);
    EXPECT_EQ(c.Crypt, "aes-128-gcm");
    ASSERT_EQ(block->HeaderSize(), kcp::kAeadNonceSize + kcp::kAeadTagSize);

    // Salt() is private to kcptun.cpp, so the derivation is repeated here with the same salt, 4096
    // rounds and 32 bytes. A change to any of them on one side alone makes the plain Open below
    // fail.
    const std::string salt = std::string("kcp") + "-" + "go";
    const std::vector<uint8_t> derived =
        kcp::Pbkdf2Sha1(std::span(reinterpret_cast<const uint8_t*>(c.Key.data()), c.Key.size()),
                        std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), 4096, 32);
    const std::vector<uint8_t> contents = PatternBytes(1300, 5);
    // Room for the nonce and the tag is reserved in front of the contents before sealing. Seal
    // works inside this buffer: the contents end up between the nonce and the tag, and the total
    // size stays the same, as the next check shows.
    std::vector<uint8_t> packet(block->HeaderSize());
    packet.insert(packet.end(), contents.begin(), contents.end());
    block->Seal(packet);
    ASSERT_EQ(packet.size(), contents.size() + kcp::kAeadNonceSize + kcp::kAeadTagSize);

    crypto::Aead plain(crypto::AeadKind::AES128GCM, std::span(derived).first(16));
    std::vector<uint8_t> opened(contents.size());
    // The nonce is the packet's first part, no additional data is bound in, and the rest goes in
    // as ciphertext with the tag at its end.
    EXPECT_TRUE(plain.Open(std::span(packet).first(kcp::kAeadNonceSize), {},
                           std::span(packet).subspan(kcp::kAeadNonceSize), opened.data()));
    EXPECT_EQ(opened, contents);

    std::vector<uint8_t> copy = packet;
    // Open takes the span by reference and narrows it to the contents. Comparing both pairs of
    // iterators therefore checks the length as well as the bytes.
    std::span<uint8_t> view(copy);
    EXPECT_TRUE(block->Clone()->Open(view));
    EXPECT_TRUE(std::equal(view.begin(), view.end(), contents.begin(), contents.end()));
    // The damaged packet starts from the sealed bytes again, since the first Open had copy to work
    // in, and the view is made anew because it was narrowed. Byte 40 lies past the nonce and far
    // before the tag, so it is ciphertext that changes.
    copy = packet;
    copy[40] ^= 1;
    view = std::span<uint8_t>(copy);
    EXPECT_FALSE(block->Clone()->Open(view));
}

// The pointer is held for the whole write, so the caller's vector has to outlive this task. The
// connection is taken by value and stays alive with the coroutine's frame.
Task<void> WriteAll(net::ConnPtr c, const std::vector<uint8_t>* data) { (void)co_await c->Write(*data); }

// Writes on a task of its own while it reads. With both in turn, a large transfer could stall: the
// echo nobody reads fills the buffers on the way, and the write then waits for room that never
// comes. A read error is recorded as a test failure and also gives false.
Task<bool> EchoesBack(net::ConnPtr c, const std::vector<uint8_t>& data) {
    runtime::Spawn(WriteAll(c, &data));
    std::vector<uint8_t> got(data.size());
    net::IoResult r = co_await net::ReadFull(*c, got);
    EXPECT_FALSE(r.err) << r.err.Message();
    co_return !r.err && got == data;
}

TEST(KcptunComp, SnappyFramesRoundTripAndCheckTheirSums) {
    RunSync([]() -> Task<void> {
        tests::support::ConnPair p = co_await tests::support::LoopbackPair();
        net::ConnPtr a = NewCompStream(p.client), b = NewCompStream(p.server);
        // A compressible run, bytes that do not compress, and more than one 64 KiB block.
        std::vector<uint8_t> data(70000, 'a');
        // Each half is 70000 bytes, 4464 more than the 65536 a chunk may hold uncompressed, so
        // both kinds of data cross a block boundary. Together they make 140000 bytes, which the
        // reader has to put back in order.
        std::vector<uint8_t> noise = PatternBytes(70000, 4);
        data.insert(data.end(), noise.begin(), noise.end());
        runtime::Spawn(WriteAll(a, &data));
        std::vector<uint8_t> got(data.size());
        net::IoResult r = co_await net::ReadFull(*b, got);
        EXPECT_FALSE(r.err);
        EXPECT_TRUE(got == data);
        // A stored chunk whose checksum is wrong.
        const uint8_t bad[] = {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y', 0x01, 5, 0, 0, 1, 2, 3, 4, 'x'};
        (void)co_await p.client->Write(bad);
        // The bytes went out on the raw client connection, past the compressor in a, so b meets
        // them exactly as written. The chunk's length of 5 covers four checksum bytes and the
        // single 'x'.
        uint8_t one[4];
        r = co_await b->Read(one);
        EXPECT_EQ(r.err.Message(), "snappy: corrupt input");
        (void)p.client->Close();
        (void)p.server->Close();
    });
}

Task<void> Handle(net::ConnPtr c) { co_await tests::support::EchoUntilEnd(std::move(c)); }

// Ends when Accept fails, which the tests bring about by closing the listener. Each connection is
// echoed on its own task, so one that nobody drains does not keep the next from being accepted;
// the test of the unread stream depends on this.
Task<void> ServeEcho(net::ListenerPtr l) {
    for (;;) {
        Result<net::ConnPtr> c = co_await l->Accept();
        if (!c) break;
        runtime::Spawn(Handle(*c));
    }
}

// One row describes both ends of a tunnel: ToConfig gives our settings and PeerArgs the installed
// program's command line. A field added to one has to be added to the other, or the two ends stop
// understanding each other.
struct PeerCase {
    std::string crypt;
    bool nocomp = false;
    int smuxver = 1;
    int data = 10, parity = 3;
    std::string mode = "fast";
    // Test names may hold letters, digits and underscores, so the dashes of the cipher names are
    // replaced. The row "aes-128" without compression in mode "fast2" becomes
    // aes_128_nocomp_smux1_10_fast2. The parity count is not part of the name, so rows that differ
    // in it alone would clash.
    std::string Name() const {
        std::string n = crypt + (nocomp ? "_nocomp" : "") + "_smux" + std::to_string(smuxver) + "_" +
                        std::to_string(data) + "_" + mode;
        for (char& ch : n) {
            if (ch == '-') ch = '_';
        }
        return n;
    }
    Config ToConfig() const {
        Config c{.Key = "tunnel key", .Crypt = crypt, .Mode = mode, .DataShard = data, .ParityShard = parity};
        c.NoComp = nocomp;
        c.SmuxVer = smuxver;
        // Our settings read 0 as "use the default", which would bring 10 and 3 back, so -1 is
        // passed instead. The other program gets a plain 0 from PeerArgs.
        if (data == 0) c.DataShard = c.ParityShard = -1;  // both ends without FEC
        return c;
    }
    std::vector<std::string> PeerArgs() const {
        std::vector<std::string> a = {"--key",         "tunnel key",
                                      "--crypt",       crypt,
                                      "--mode",        mode,
                                      "--datashard",   std::to_string(data),
                                      "--parityshard", std::to_string(parity),
                                      "--smuxver",     std::to_string(smuxver),
                                      "--quiet"};
        if (nocomp) a.push_back("--nocomp");
        return a;
    }
};

// "xor" is left out: its table's salt is a constant of ours that the peer does not share, so the
// two ends cannot read each other. So is "aes-128-gcm", which Debian's kcptun does not know: it
// runs AES-256 under that name (KcptunPeer.TheirAes128GcmIsTheirAes shows it).
std::vector<PeerCase> PeerCases() {
    std::vector<PeerCase> out;
    for (const char* c : {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5", "3des",
                          "tea", "xtea", "none"}) {
        // One row per cipher with everything else at its default; the rows after the loop vary
        // compression, smux version, shards and mode on a few ciphers instead of trying every
        // combination.
        out.push_back({c});
    }
    out.push_back({"aes", true, 1});
    out.push_back({"aes", false, 2});
    out.push_back({"aes", true, 2, 0, 0});
    out.push_back({"salsa20", false, 2, 0, 0, "normal"});
    out.push_back({"aes-128", true, 1, 10, 3, "fast2"});
    out.push_back({"twofish", false, 1, 10, 3, "fast3"});
    return out;
}

class KcptunPeer : public ::testing::TestWithParam<PeerCase> {};

// Binds port 0, so each dial gets a fresh local port from the system. The session that is built on
// the result takes both the socket and the server's address from it.
Task<Result<std::pair<net::PacketConnPtr, net::AddrPtr>>> DialTo(uint16_t port) {
    Result<net::PacketConnPtr> pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    if (!pc) co_return pc.Err();
    co_return std::pair{*pc, net::UDPAddr(*netip::ParseAddrPort("127.0.0.1:" + std::to_string(port)))};
}

// Our client through Debian's kcptun server to an echo server.
TEST_P(KcptunPeer, OurClientToTheirServer) {
    if (tests::support::FindProgram("kcptun-server").empty()) GTEST_SKIP() << "kcptun is not installed";
    const PeerCase c = GetParam();
    RunSync([&]() -> Task<void> {
        auto echo = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        runtime::Spawn(ServeEcho(*echo));
        const uint16_t udpPort = tests::support::FreeUDPPort();
        std::vector<std::string> argv = {tests::support::FindProgram("kcptun-server"), "-l",
                                         "127.0.0.1:" + std::to_string(udpPort), "-t",
                                         (*echo)->Addr()->String()};
        for (const std::string& a : c.PeerArgs()) argv.push_back(a);
        auto peer = tests::support::Process::Start(argv);
        EXPECT_TRUE(peer);
        // The wait blocks its thread, so it is handed to Blocking, which leaves the coroutine loop
        // free for the echo server's task.
        const bool bound =
            co_await runtime::Blocking([&] { return tests::support::WaitForUdpPort(udpPort); });
        EXPECT_TRUE(bound);
        if (!peer || !bound) co_return;
        ClientPtr client = NewClient(c.ToConfig());
        // Conn is 1 by default and AutoExpire is 0, so the first round dials and the second opens
        // another stream on the same session. The seeds 7 and 8 give the two rounds different
        // bytes.
        for (int i = 0; i < 2; ++i) {
            DialFunc dial = [udpPort](runtime::ContextPtr) { return DialTo(udpPort); };
            Result<net::ConnPtr> s =
                co_await client->OpenStream(runtime::Context::Background(), std::move(dial));
            EXPECT_TRUE(s) << s.Err().Message();
            if (!s) co_return;
            EXPECT_TRUE(co_await EchoesBack(*s, PatternBytes(150000, 7 + i)));
            (void)(*s)->Close();
        }
        client->Close();
        (void)(*echo)->Close();
    });
}

// Our server on pc, its streams echoed; the event fires when serving ends.
std::shared_ptr<runtime::Event> ServeEchoes(ServerPtr server, net::PacketConnPtr pc) {
    auto served = std::make_shared<runtime::Event>();
    // The lambda captures nothing and gets all it needs as parameters. The closure is gone at the
    // end of this statement while the coroutine goes on, and parameters, unlike captures, are kept
    // in the coroutine's own frame.
    runtime::Spawn([](ServerPtr s, net::PacketConnPtr p, std::shared_ptr<runtime::Event> done) -> Task<void> {
        // Named: a temporary inside an awaited expression is destroyed twice by this compiler.
        std::function<Task<void>(net::ConnPtr)> handler = Handle;
        (void)co_await s->Serve(p, std::move(handler));
        done->Fire();
    }(std::move(server), std::move(pc), served));
    return served;
}

// Debian's kcptun client through our server to the echo handler.
TEST_P(KcptunPeer, TheirClientToOurServer) {
    if (tests::support::FindProgram("kcptun-client").empty()) GTEST_SKIP() << "kcptun is not installed";
    const PeerCase c = GetParam();
    RunSync([&]() -> Task<void> {
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        EXPECT_TRUE(pc);
        // Our socket is bound already, so its port is simply read back. The other program binds
        // its TCP port itself, which is why that one is picked beforehand and waited for.
        const uint16_t udpPort = (*pc)->LocalAddr()->AddrPort()->Port();
        auto served = ServeEchoes(NewServer(c.ToConfig()), *pc);
        const uint16_t tcpPort = tests::support::FreePort();
        std::vector<std::string> argv = {tests::support::FindProgram("kcptun-client"), "-l",
                                         "127.0.0.1:" + std::to_string(tcpPort), "-r",
                                         "127.0.0.1:" + std::to_string(udpPort)};
        for (const std::string& a : c.PeerArgs()) argv.push_back(a);
        auto peer = tests::support::Process::Start(argv);
        EXPECT_TRUE(peer);
        const bool listening = co_await runtime::Blocking([&] { return peer->WaitListening(tcpPort); });
        EXPECT_TRUE(listening);
        if (!listening) co_return;
        auto tcp = co_await net::Dialer().DialContext(runtime::Context::Background(), "tcp",
                                                      "127.0.0.1:" + std::to_string(tcpPort));
        EXPECT_TRUE(tcp);
        if (!tcp) co_return;
        EXPECT_TRUE(co_await EchoesBack(*tcp, PatternBytes(150000, 9)));
        (void)(*tcp)->Close();
        (void)(*pc)->Close();
        (void)co_await served->Wait();
    });
}

// Whether Debian's kcptun client, run with clientArgs, reaches the echo handler of our server with
// config within wait. A path that works answers at once, one that does not never does: the wait
// only bounds the one that is not expected to answer.
Task<bool> TheirClientReaches(const Config& config, const std::vector<std::string>& clientArgs,
                              std::chrono::seconds wait) {
    auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
    EXPECT_TRUE(pc);
    if (!pc) co_return false;
    const uint16_t udpPort = (*pc)->LocalAddr()->AddrPort()->Port();
    auto served = ServeEchoes(NewServer(config), *pc);
    const uint16_t tcpPort = tests::support::FreePort();
    std::vector<std::string> argv = {tests::support::FindProgram("kcptun-client"), "-l",
                                     "127.0.0.1:" + std::to_string(tcpPort),       "-r",
                                     "127.0.0.1:" + std::to_string(udpPort),       "--quiet"};
    argv.insert(argv.end(), clientArgs.begin(), clientArgs.end());
    auto peer = tests::support::Process::Start(argv);
    EXPECT_TRUE(peer);
    const bool listening = peer && co_await runtime::Blocking([&] { return peer->WaitListening(tcpPort); });
    EXPECT_TRUE(listening);
    bool echoed = false;
    if (listening) {
        auto tcp = co_await net::Dialer().DialContext(runtime::Context::Background(), "tcp",
                                                      "127.0.0.1:" + std::to_string(tcpPort));
        EXPECT_TRUE(tcp);
        if (tcp) {
            // EchoesBack is not used here, as it records a failed read as a test failure, and for
            // one caller a missing echo is the right outcome. With the read deadline set, silence
            // ends in an error and becomes a plain false.
            const std::vector<uint8_t> data = PatternBytes(3000, 4);
            (void)co_await (*tcp)->Write(data);
            (void)(*tcp)->SetReadDeadline(std::chrono::steady_clock::now() + wait);
            std::vector<uint8_t> got(data.size());
            net::IoResult r = co_await net::ReadFull(**tcp, got);
            echoed = !r.err && got == data;
            (void)(*tcp)->Close();
        }
    }
    (void)(*pc)->Close();
    (void)co_await served->Wait();
    co_return echoed;
}

// Debian's kcptun (20210922) has no AES-GCM and falls back to AES-256 for "aes-128-gcm": it reaches
// our "aes" server, and no longer our "aes-128-gcm" one, which really runs AES-128-GCM.
TEST(KcptunPeer, TheirAes128GcmIsTheirAes) {
    if (tests::support::FindProgram("kcptun-client").empty()) GTEST_SKIP() << "kcptun is not installed";
    RunSync([&]() -> Task<void> {
        // The client's arguments are the same in both runs and just our server's cipher changes.
        // The first run has to succeed for the second to mean anything: a client that never worked
        // would fail to reach the AES-GCM server too.
        const std::vector<std::string> args = {"--key", "tunnel key", "--crypt", "aes-128-gcm"};
        // Named: a temporary inside an awaited expression is destroyed twice by this compiler.
        const Config aes{.Key = "tunnel key", .Crypt = "aes"},
            gcm{.Key = "tunnel key", .Crypt = "aes-128-gcm"};
        const bool reachesAes = co_await TheirClientReaches(aes, args, std::chrono::seconds(60));
        EXPECT_TRUE(reachesAes);
        const bool reachesGcm = co_await TheirClientReaches(gcm, args, std::chrono::seconds(5));
        EXPECT_FALSE(reachesGcm);
    });
}

// Each of the 17 rows runs through both TEST_P bodies, so a cipher is tried with our client and
// with our server. Name() has to give a different name for each row.
INSTANTIATE_TEST_SUITE_P(Table, KcptunPeer, ::testing::ValuesIn(PeerCases()),
                         [](const auto& info) { return info.param.Name(); });

// A stream whose echo is left unread, through Debian's kcptun server: with smux v2 its writer is
// held at the window and the echo comes whole once read; smux v1 has no windows, so the stream is
// reset alone once 4 MiB lie unread. A stream beside it echoes either way, and the peer keeps
// the session.
class KcptunLagging : public ::testing::TestWithParam<int> {};

TEST_P(KcptunLagging, AnUnreadStreamNeverHoldsTheOthers) {
    if (tests::support::FindProgram("kcptun-server").empty()) GTEST_SKIP() << "kcptun is not installed";
    const int smuxver = GetParam();
    RunSync([&]() -> Task<void> {
        auto echo = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        runtime::Spawn(ServeEcho(*echo));
        const uint16_t udpPort = tests::support::FreeUDPPort();
        auto peer = tests::support::Process::Start(
            {tests::support::FindProgram("kcptun-server"), "-l", "127.0.0.1:" + std::to_string(udpPort), "-t",
             (*echo)->Addr()->String(), "--key", "k", "--smuxver", std::to_string(smuxver), "--quiet"});
        const bool bound =
            co_await runtime::Blocking([&] { return tests::support::WaitForUdpPort(udpPort); });
        EXPECT_TRUE(bound);
        if (!bound) co_return;
        Config config{.Key = "k"};
        config.SmuxVer = smuxver;
        ClientPtr client = NewClient(config);
        // Conn is left at its default of 1, so both streams opened through this share one session.
        // That is the point of the test: on separate sessions they could not hold each other up.
        auto open = [&]() {
            DialFunc dial = [udpPort](runtime::ContextPtr) { return DialTo(udpPort); };
            return client->OpenStream(runtime::Context::Background(), std::move(dial));
        };
        Result<net::ConnPtr> lagging = co_await open();
        EXPECT_TRUE(lagging);
        if (!lagging) co_return;
        // One deadline serves all the reads and writes that set it, so a stall ends in an error
        // within 60 seconds of this point.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        (void)(*lagging)->SetWriteDeadline(deadline);
        // More than every buffer on the way holds (the peer's stream buffer, both sockets to the
        // echo server each way), so that a held writer cannot finish.
        const std::vector<uint8_t> data = PatternBytes(32 << 20, 5);
        runtime::Event wrote;
        Error writeErr;
        // Sends the 32 MiB as 512 writes of 65536 bytes and stops at the first error, which it
        // leaves in err before it fires the event. The vector, the event and the error are
        // references into the enclosing test.
        runtime::Spawn([](net::ConnPtr c, const std::vector<uint8_t>& d, runtime::Event& done,
                          Error& err) -> Task<void> {
            for (size_t at = 0; at < d.size() && !err; at += 65536)
                err =
                    (co_await c->Write(std::span(d).subspan(at, std::min<size_t>(65536, d.size() - at)))).err;
            done.Fire();
        }(*lagging, data, wrote, writeErr));
        // Under version 1 the writer is waited for before the second stream opens, so the reset
        // has already happened and the echo beside it shows that the session outlived it.
        if (smuxver == 1) {
            (void)co_await wrote.Wait();
            EXPECT_EQ(writeErr.Message(), "mux receive queue full");
        }
        Result<net::ConnPtr> beside = co_await open();
        EXPECT_TRUE(beside);
        if (!beside) co_return;
        (void)(*beside)->SetReadDeadline(deadline);
        EXPECT_TRUE(co_await EchoesBack(*beside, PatternBytes(150000, 6)));
        (void)(*beside)->Close();
        if (smuxver == 2) {
            // Checked after the other stream's echo is complete and before anything is read from
            // this one. Once the read below starts, room opens up and the writer may finish at any
            // moment.
            EXPECT_FALSE(wrote.Fired()) << "the writer went past the unread stream's window";
            std::vector<uint8_t> got(data.size());
            (void)(*lagging)->SetReadDeadline(deadline);
            // Reading is what releases the writer, so the whole echo is taken first and the writer
            // waited for afterwards; the other way round neither would move.
            net::IoResult r = co_await net::ReadFull(**lagging, got);
            EXPECT_FALSE(r.err) << r.err.Message();
            EXPECT_TRUE(got == data) << "the held echo differs";
            (void)co_await wrote.Wait();
            EXPECT_FALSE(writeErr) << writeErr.Message();
        }
        (void)(*lagging)->Close();
        client->Close();
        (void)(*echo)->Close();
    });
}

INSTANTIATE_TEST_SUITE_P(Smux, KcptunLagging, ::testing::Values(1, 2),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

// With conn 3 streams go to slots 0, 1, 2, 0.
TEST(KcptunClient, StreamsTakeTheSlotsInTurn) {
    if (tests::support::FindProgram("kcptun-server").empty()) GTEST_SKIP() << "kcptun is not installed";
    RunSync([&]() -> Task<void> {
        auto echo = net::ListenTCP(*netip::ParseAddrPort("127.0.0.1:0"));
        runtime::Spawn(ServeEcho(*echo));
        const uint16_t udpPort = tests::support::FreeUDPPort();
        auto peer = tests::support::Process::Start({tests::support::FindProgram("kcptun-server"), "-l",
                                                    "127.0.0.1:" + std::to_string(udpPort), "-t",
                                                    (*echo)->Addr()->String(), "--key", "k", "--quiet"});
        const bool bound =
            co_await runtime::Blocking([&] { return tests::support::WaitForUdpPort(udpPort); });
        EXPECT_TRUE(bound);
        if (!bound) co_return;
        // Four streams over three slots: the counter runs 0, 1, 2, 3, and 3 modulo 3 is slot 0
        // again. The fourth stream finds that slot's session still open, since closing a stream
        // does not close the session under it.
        ClientPtr client = NewClient(Config{.Key = "k", .Conn = 3});
        std::vector<int> slots;
        for (int i = 0; i < 4; ++i) {
            DialFunc dial = [udpPort](runtime::ContextPtr) { return DialTo(udpPort); };
            Result<net::ConnPtr> s =
                co_await client->OpenStream(runtime::Context::Background(), std::move(dial));
            EXPECT_TRUE(s);
            if (!s) co_return;
            EXPECT_TRUE(co_await EchoesBack(*s, PatternBytes(1000, 1)));
            // LastSlot tells where the latest stream went, whoever opened it. The streams here are
            // opened one after another, so the value belongs to this one.
            slots.push_back(client->LastSlot());
            (void)(*s)->Close();
        }
        EXPECT_EQ(slots, (std::vector<int>{0, 1, 2, 0}));
        (void)(*echo)->Close();
    });
}

// With conn 1, 60 first streams opened at once share one KCP session: the slot is filled once,
// whichever stream comes first, even while its dial is under way. Over AES-128-GCM with FEC, the
// streams of the one session all echo back.
TEST(KcptunClient, SimultaneousFirstStreamsOpenOneSession) {
    RunSync([&]() -> Task<void> {
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        EXPECT_TRUE(pc);
        if (!pc) co_return;
        const uint16_t udpPort = (*pc)->LocalAddr()->AddrPort()->Port();
        const Config config{.Key = "k", .Crypt = "aes-128-gcm", .Conn = 1};
        auto served = ServeEchoes(NewServer(config), *pc);
        ClientPtr client = NewClient(config);
        auto dials = std::make_shared<std::atomic<int>>(0);
        // A dial that takes a while, as one that resolves the server's name does.
        DialFunc dial =
            [udpPort,
             dials](runtime::ContextPtr) -> Task<Result<std::pair<net::PacketConnPtr, net::AddrPtr>>> {
            // Counted before the sleep, so a second dial would show even if it started while the
            // first was under way. The 50 milliseconds give the other 59 streams time to queue up
            // behind the first.
            ++*dials;
            co_await runtime::Sleep(std::chrono::milliseconds(50));
            co_return co_await DialTo(udpPort);
        };
        constexpr int kStreams = 60;
        struct Shared {
            std::atomic<int> left{kStreams}, echoed{0};
            runtime::Event done;
        };
        auto shared = std::make_shared<Shared>();
        for (int i = 0; i < kStreams; ++i) {
            runtime::Spawn([](ClientPtr c, DialFunc d, std::shared_ptr<Shared> sh, int n) -> Task<void> {
                Result<net::ConnPtr> s = co_await c->OpenStream(runtime::Context::Background(), d);
                if (s) {
                    // Each stream sends bytes made from its own number, so data delivered to the
                    // wrong stream would not match.
                    if (co_await EchoesBack(*s, PatternBytes(4000, uint32_t(n)))) ++sh->echoed;
                    (void)(*s)->Close();
                }
                // Counted down whether or not the stream opened, so the test is not left waiting
                // after a failure. The task that brings left to 0 fires the event.
                if (--sh->left == 0) sh->done.Fire();
            }(client, dial, shared, i));
        }
        co_await shared->done.Wait();
        EXPECT_EQ(dials->load(), 1);
        EXPECT_EQ(shared->echoed.load(), kStreams);
        client->Close();
        (void)(*pc)->Close();
        (void)co_await served->Wait();
    });
}

// With autoexpire 60 a session takes new streams for 60 s; the next stream opens a new session,
// while the streams of the old one go on. The client's clock is moved instead of waited for.
TEST(KcptunClient, AutoExpireRenewsTheSession) {
    RunSync([&]() -> Task<void> {
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        EXPECT_TRUE(pc);
        if (!pc) co_return;
        const uint16_t udpPort = (*pc)->LocalAddr()->AddrPort()->Port();
        const Config config{.Key = "k", .Conn = 1, .AutoExpire = 60};
        auto served = ServeEchoes(NewServer(config), *pc);
        ClientPtr client = NewClient(config);
        auto clock = std::make_shared<std::atomic<int64_t>>(0);
        const auto start = std::chrono::steady_clock::now();
        // The clock stands at a fixed start plus an offset the test stores, and is put in before
        // the first stream. The scavenger reads it too: with the default ScavengeTTL of 600 the
        // first session is due after 660, which the test never reaches.
        client->SetClock([clock, start] { return start + std::chrono::seconds(clock->load()); });
        auto dials = std::make_shared<int>(0);
        DialFunc dial = [udpPort, dials](runtime::ContextPtr) {
            ++*dials;
            return DialTo(udpPort);
        };
        std::vector<net::ConnPtr> streams;
        // The first session, made at 0, expires after 60. The stream at 59 reuses it, and the one
        // at 61 finds it expired and dials again, so the dial counts are 1, 1 and 2.
        for (int64_t at : {0, 59, 61}) {
            clock->store(at);
            Result<net::ConnPtr> s = co_await client->OpenStream(runtime::Context::Background(), dial);
            EXPECT_TRUE(s) << s.Err().Message();
            if (!s) co_return;
            EXPECT_TRUE(co_await EchoesBack(*s, PatternBytes(20000, uint32_t(at))));
            // The streams stay open across the rounds, so that the first one can be used again
            // after its session has been replaced in the slot.
            streams.push_back(*s);
            EXPECT_EQ(*dials, at < 60 ? 1 : 2) << at;
        }
        // The first session still carries its streams.
        EXPECT_TRUE(co_await EchoesBack(streams[0], PatternBytes(20000, 99)));
        for (auto& s : streams) (void)s->Close();
        client->Close();
        (void)(*pc)->Close();
        (void)co_await served->Wait();
    });
}

// Datagrams that are not the tunnel's (noise, cut ones, an empty one) from a stranger are dropped
// by the server: nothing answers them, and a session already open goes on, as does a new one.
TEST(KcptunServer, DropsForeignDatagrams) {
    RunSync([&]() -> Task<void> {
        auto pc = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        EXPECT_TRUE(pc);
        if (!pc) co_return;
        const uint16_t udpPort = (*pc)->LocalAddr()->AddrPort()->Port();
        const Config config{.Key = "k", .Conn = 1};
        auto served = ServeEchoes(NewServer(config), *pc);
        ClientPtr client = NewClient(config);
        DialFunc dial = [udpPort](runtime::ContextPtr) { return DialTo(udpPort); };
        Result<net::ConnPtr> s = co_await client->OpenStream(runtime::Context::Background(), dial);
        EXPECT_TRUE(s);
        if (!s) co_return;
        EXPECT_TRUE(co_await EchoesBack(*s, PatternBytes(5000, 1)));

        auto raw = net::ListenUDP(*netip::ParseAddrPort("127.0.0.1:0"));
        const net::AddrPtr server = (*pc)->LocalAddr();
        const std::vector<uint8_t> noise = PatternBytes(1400, 7);
        // The sizes are prefixes of one noise buffer, from an empty datagram to 1400 bytes, which
        // is more than the default MTU of 1350. They come from a socket of their own, so the
        // server sees an address no session belongs to.
        for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(24), size_t(40), size_t(100),
                         size_t(1400)}) {
            (void)co_await (*raw)->WriteTo(std::span(noise).first(n), server);
        }
        // These echoes come after the noise and before the stranger's socket is read, which gives
        // the server time to deal with the noise and an answer time to arrive.
        EXPECT_TRUE(co_await EchoesBack(*s, PatternBytes(50000, 2)));
        Result<net::ConnPtr> again = co_await client->OpenStream(runtime::Context::Background(), dial);
        EXPECT_TRUE(again);
        if (again) EXPECT_TRUE(co_await EchoesBack(*again, PatternBytes(5000, 3)));
        // Nothing was sent back to the stranger.
        (void)(*raw)->SetReadDeadline(std::chrono::steady_clock::now());
        std::vector<uint8_t> b(2048);
        // With a deadline of now the read does not wait: an empty queue ends in the deadline error
        // at once. A datagram sent back by the server would have given a read without that error.
        EXPECT_TRUE(errors::Is((co_await (*raw)->ReadFrom(b)).err, net::ErrDeadlineExceeded));
        if (again) (void)(*again)->Close();
        (void)(*s)->Close();
        client->Close();
        (void)(*raw)->Close();
        (void)(*pc)->Close();
        (void)co_await served->Wait();
    });
}

}  // namespace
}  // namespace core::kcptun
