/*
 * Drives the tunnel's TCP handler over loopback and checks it from outside: what the client reads
 * back, which log lines appear and what the tracker counted. A test sets mode, rules, proxies or
 * sniffer first, then hands over a connection with its metadata. The handler runs alongside the
 * test, so the tests wait for its done flag or poll before they check what it leaves behind. Log
 * lines add up within a test, which is why expected counts are either per unique line or
 * cumulative.
 */
#include <filesystem>
#include <fstream>

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/tunnel/statistic/statistic.h"
#include "core/engine/tunnel/testing.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"

namespace core::tunnel {
namespace {

using namespace testing_support;

// Sends msg and collects the answer until as many bytes have come back or the read fails. An empty
// msg returns at once without reading. There is no deadline here, so a peer that stays silent and
// open blocks the test.
std::string EchoThrough(const net::ConnPtr& c, std::string_view msg) {
    return runtime::RunSync([&]() -> Task<std::string> {
        (void)co_await c->Write(Bytes(msg));
        std::string got;
        uint8_t buf[256];
        // A stream may return the echo in pieces, so one read is not enough.
        while (got.size() < msg.size()) {
            net::IoResult r = co_await c->Read(buf);
            // Appended before the error is looked at, since the last bytes may arrive together
            // with it.
            got.append(reinterpret_cast<char*>(buf), r.n);
            if (r.err) break;
        }
        co_return got;
    });
}

class TCPRoad : public TunnelTest {};

// The tunnel's state is checked before the metadata, the rules or a dial, so a refused connection
// is closed without a log line.
TEST_F(TCPRoad, SuspendedTunnelClosesWithoutALine) {
    OnSuspend();
    Handled h = HandleOverLoopback(Meta("", "127.0.0.1", 9));
    // An empty result means the tunnel closed the connection without sending a byte.
    EXPECT_EQ(ReadAll(h.client), "");
    ASSERT_TRUE(tests::Eventually([&] { return h.done->load(); }));
    EXPECT_EQ(logs.Count("[TCP]"), 0);

    // While inner, only the core's own connections pass.
    OnInnerLoading();
    tests::LoopbackServer echo(EchoHandler);
    // The target is listening this time, so the refusal can only come from the tunnel's state.
    Handled outside = HandleOverLoopback(Meta("", "127.0.0.1", echo.Port()));
    EXPECT_EQ(ReadAll(outside.client), "");
    auto innerMeta = Meta("", "127.0.0.1", echo.Port());
    // Set before the hand-over, because the type is the first thing the handler looks at.
    innerMeta->Type = constant::Type::Inner;
    Handled inner = HandleOverLoopback(innerMeta);
    EXPECT_EQ(EchoThrough(inner.client, "ping"), "ping");
    (void)inner.client->Close();
}

TEST_F(TCPRoad, RulesDecideInOrderAndTheLineSaysWhy) {
    tests::LoopbackServer echo(EchoHandler);
    std::string port = std::to_string(echo.Port());
    UpdateRules(
        Rules({"DOMAIN,blocked.test,REJECT", "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve", "DST-PORT,1,REJECT"}),
        nullptr, nullptr);
    struct Case {
        TunnelMode mode;
        std::string host, ip;
        bool passes;
        // Rule types appear as the log prints them, IPCIDR and Domain, not as the rule text spells
        // them. Each line must be unique among the cases, since earlier lines stay in the log.
        std::string line;
    } cases[] = {
        {TunnelMode::Rule, "", "127.0.0.1", true,
         "[TCP] 127.0.0.1:4000 --> 127.0.0.1:" + port + " match IPCIDR(127.0.0.0/8) using DIRECT"},
        {TunnelMode::Rule, "blocked.test", "127.0.0.1", false,
         "[TCP] 127.0.0.1:4000 --> blocked.test:" + port + " match Domain(blocked.test) using REJECT"},
        {TunnelMode::Rule, "", "127.0.0.2", false,
         "[TCP] 127.0.0.1:4000 --> 127.0.0.2:" + port + " match IPCIDR(127.0.0.0/8) using REJECT"},
        // The modes pass by the rules, which would refuse everything here.
        {TunnelMode::Global, "", "127.0.0.1", true,
         "[TCP] 127.0.0.1:4000 --> 127.0.0.1:" + port + " using GLOBAL"},
        {TunnelMode::Direct, "", "127.0.0.1", true,
         "[TCP] 127.0.0.1:4000 --> 127.0.0.1:" + port + " using DIRECT"},
    };
    for (const Case& c : cases) {
        SetMode(c.mode);
        // This rule set stays for the cases after it, so their order matters: the Global and
        // Direct cases pass only because their modes skip the rules.
        if (c.ip == "127.0.0.2") UpdateRules(Rules({"IP-CIDR,127.0.0.0/8,REJECT"}), nullptr, nullptr);
        auto m = Meta(c.host, c.ip, echo.Port());
        Handled h = HandleOverLoopback(m);
        if (c.passes) {
            EXPECT_EQ(EchoThrough(h.client, "hi"), "hi") << c.line;
        } else {
            EXPECT_EQ(ReadAll(h.client), "") << c.line;
        }
        (void)h.client->Close();
        ASSERT_TRUE(tests::Eventually([&] { return h.done->load(); }));
        // A rejected connection gets its line too: REJECT is an outbound like the others, so the
        // dial succeeds and is logged before the client sees the end.
        EXPECT_EQ(logs.Count(c.line), 1) << c.line << "\n" << logs.All();
    }

    // Nothing matches: DIRECT without a rule.
    SetMode(TunnelMode::Rule);
    // The only rule names another host, so the connection goes out with no rule to report.
    UpdateRules(Rules({"DOMAIN,other.test,REJECT"}), nullptr, nullptr);
    Handled h = HandleOverLoopback(Meta("", "127.0.0.1", echo.Port()));
    EXPECT_EQ(EchoThrough(h.client, "x"), "x");
    (void)h.client->Close();
    ASSERT_TRUE(tests::Eventually([&] { return h.done->load(); }));
    EXPECT_EQ(logs.Count("doesn't match any rule using DIRECT"), 1);
}

TEST_F(TCPRoad, BadMetadataAndMissingProxiesEndTheConnection) {
    // With neither host nor address the metadata is invalid, and the handler gives up before
    // choosing a proxy.
    Handled invalid = HandleOverLoopback(Meta("", "", 80));
    EXPECT_EQ(ReadAll(invalid.client), "");
    auto special = Meta("", "127.0.0.1", 80);
    // A proxy named in the metadata is looked up while choosing, so an unknown name fails there
    // and no dial is tried.
    special->SpecialProxy = "nowhere";
    Handled missing = HandleOverLoopback(special);
    EXPECT_EQ(ReadAll(missing.client), "");
    ASSERT_TRUE(tests::Eventually([&] { return invalid.done->load() && missing.done->load(); }));
    // Only the start of the printed metadata is compared, enough to show its form without fixing
    // every field.
    EXPECT_EQ(logs.Count("[Metadata] not valid: &constant.Metadata{NetWork:tcp"), 1);
    EXPECT_EQ(logs.Count("[Metadata] parse failed: proxy nowhere not found"), 1);
}

TEST_F(TCPRoad, RetryStopsAtResolverErrorsAndOtherwiseTriesTenTimes) {
    // Wrapped on purpose: the retry must find the resolver's error inside another one.
    auto noIP = std::make_shared<failingAdapter>("no-ip", errors::Wrap("lookup x", resolver::ErrIPNotFound));
    auto refused = std::make_shared<failingAdapter>("refused", errors::New("connection refused"));
    UpdateProxies(MakeProxies({Wrap(noIP), Wrap(refused)}), nullptr);
    // The missing address ends the retry after one attempt, while the refused connection uses all
    // ten.
    for (auto [adapter, want] : {std::pair{noIP, 1}, std::pair{refused, 10}}) {
        auto m = Meta("", "127.0.0.1", 9);
        m->SpecialProxy = adapter->Name();
        Handled h = HandleOverLoopback(m);
        EXPECT_EQ(ReadAll(h.client), "");
        ASSERT_TRUE(tests::Eventually([&] { return h.done->load(); }));
        EXPECT_EQ(adapter->attempts.load(), want) << adapter->Name();
        // Each failed attempt writes its own warning, so the number of lines equals the number of
        // attempts.
        EXPECT_EQ(logs.Count("[TCP] dial " + adapter->Name() + " 127.0.0.1:4000 --> 127.0.0.1:9 error:"),
                  want);
    }
    EXPECT_TRUE(shouldStopRetry(errors::Wrap("x", resolver::ErrIPv6Disabled)));
    // Errors are told apart by identity, not by text, so a new error with similar wording is still
    // retried.
    EXPECT_FALSE(shouldStopRetry(errors::New("couldn't find ip")));
}

// An outbound that needs a handshake is given the client's first bytes during the dial. They are
// then discarded from the buffered stream, so the relay does not send them again, and their number
// becomes the tracker's starting upload.
TEST_F(TCPRoad, HandshakeBytesGoOnceAndCountOnce) {
    tests::LoopbackServer echo(EchoHandler);
    auto early = std::make_shared<earlyAdapter>();
    UpdateProxies(MakeProxies({Wrap(early)}), nullptr);
    LastTracker last;

    struct Case {
        bool sendFirst;
        std::string first;
    } cases[] = {{true, "hello"}, {false, ""}};
    for (const Case& c : cases) {
        // Clears the previous case's record, so the polling below cannot take it for the new one.
        last.Reset();
        tests::ConnPair pair = tests::ConnectPair();
        // Written before the handler starts, so the bytes are there well within the early reader's
        // 200 ms.
        if (c.sendFirst)
            runtime::RunSync([&]() -> Task<void> { (void)co_await pair.client->Write(Bytes("hello")); });
        auto m = Meta("", "127.0.0.1", echo.Port());
        m->SpecialProxy = "early";
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The values are passed as arguments, not captured: a coroutine's frame keeps its
        // parameters, while captures would be gone with the temporary lambda.
        runtime::Spawn(
            [](net::ConnPtr s, constant::MetadataPtr md, std::shared_ptr<std::atomic<bool>> d) -> Task<void> {
                co_await DefaultTunnel()->HandleTCPConn(std::move(s), std::move(md));
                d->store(true);
            }(pair.server, m, done));
        if (c.sendFirst) {
            // Adds nothing to the stream, so the five bytes echoed from the handshake are left for
            // the read below.
            EXPECT_EQ(EchoThrough(pair.client, ""), "");
            std::string got = runtime::RunSync([&]() -> Task<std::string> {
                uint8_t buf[64];
                net::IoResult r = co_await pair.client->Read(buf);
                co_return std::string(reinterpret_cast<char*>(buf), r.n);
            });
            EXPECT_EQ(got, "hello");
        } else {
            // Nothing for 200 ms: the handshake goes out empty and the bytes follow by the relay.
            ASSERT_TRUE(tests::Eventually([&] { return last.Get() != nullptr; }));
            EXPECT_EQ(last.Get()->UploadTotal.load(), 0);
            EXPECT_EQ(EchoThrough(pair.client, "abc"), "abc");
        }
        (void)pair.client->Close();
        ASSERT_TRUE(tests::Eventually([&] { return done->load(); }));
        ASSERT_TRUE(early->last);
        EXPECT_EQ(early->last->first, c.first);
        statistic::TrackerInfoPtr info = last.Get();
        ASSERT_TRUE(info);
        // Five means the early bytes were counted once; had the relay sent or counted them again
        // it would be ten. In the other case the count starts at zero and only the relayed "abc"
        // adds to it, which makes three.
        EXPECT_EQ(info->UploadTotal.load(), c.sendFirst ? 5 : 3);
    }
}

TEST_F(TCPRoad, TotalsMatchA64MiBDownloadAndClosingByIdEndsIt) {
    tests::support::TempDir root;
    // 64 times 1048576, or 67108864 bytes, written below as 64 chunks of 1 MiB.
    constexpr size_t kSize = 64u << 20;
    {
        std::ofstream f(root.Path() / "big.bin", std::ios::binary);
        std::string chunk(1 << 20, 'z');
        for (size_t i = 0; i < kSize / chunk.size(); ++i)
            f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    auto nginx = tests::support::Nginx::Start(root.Path());
    // Without nginx the whole test is skipped, including the second half, which does not use it.
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();

    auto last = std::make_unique<LastTracker>();
    // The default manager is shared across the process, so its totals are compared as differences
    // from this point.
    auto [up0, down0] = statistic::DefaultManager().Total();
    Handled h = HandleOverLoopback(Meta("", "127.0.0.1", (*nginx)->Port()));
    // With HTTP/1.0 and no keep-alive the server closes after the answer, so ReadAll ends without
    // parsing a length.
    const std::string request = "GET /big.bin HTTP/1.0\r\nHost: x\r\n\r\n";
    runtime::RunSync([&]() -> Task<void> { (void)co_await h.client->Write(Bytes(request)); });
    std::string response = ReadAll(h.client);
    (void)h.client->Close();
    ASSERT_TRUE(tests::Eventually([&] { return h.done->load(); }));
    statistic::TrackerInfoPtr info = last->Get();
    // Strictly greater, because the response headers come on top of the file; the download total
    // includes them as well.
    ASSERT_GT(response.size(), kSize);
    EXPECT_EQ(response.substr(response.size() - 4), "zzzz");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->DownloadTotal.load(), static_cast<int64_t>(response.size()));
    EXPECT_EQ(info->UploadTotal.load(), static_cast<int64_t>(request.size()));
    auto [up1, down1] = statistic::DefaultManager().Total();
    EXPECT_EQ(down1 - down0, static_cast<int64_t>(response.size()));
    EXPECT_EQ(up1 - up0, static_cast<int64_t>(request.size()));
    // The tracker left the listing when the relay closed it, while its record stays readable
    // through info.
    EXPECT_EQ(statistic::DefaultManager().Get(info->UUID.String()), nullptr);

    // A live connection closed from the listing ends at once.
    tests::LoopbackServer echo(EchoHandler);
    last->Reset();
    Handled live = HandleOverLoopback(Meta("", "127.0.0.1", echo.Port()));
    // A completed echo shows that the relay is running, so the close below hits a live connection.
    EXPECT_EQ(EchoThrough(live.client, "still here"), "still here");
    info = last->Get();
    ASSERT_TRUE(info);
    last.reset();
    // The lookup returns an owning pointer, so the tracker cannot vanish between here and the
    // Close. Closing it closes the outbound, which ends the relay and then the client's side.
    statistic::TrackerPtr t = statistic::DefaultManager().Get(info->UUID.String());
    ASSERT_TRUE(t);
    (void)t->Close();
    EXPECT_EQ(ReadAll(live.client), "");
    EXPECT_TRUE(tests::Eventually([&] { return live.done->load(); }));
}

// A stream its inbound speaks itself (a plain HTTP request): the tracked outbound comes back, or,
// while a sniffer reads what the client sends, a pipe that the tunnel relays. Either way the rules
// choose and the line says why, the tracker counts both ways and leaves the listing on close.
TEST_F(TCPRoad, DialForAnInboundMatchesCountsAndLeavesTheListing) {
    tests::LoopbackServer echo(EchoHandler);
    UpdateRules(Rules({"IP-CIDR,127.0.0.0/8,DIRECT,no-resolve"}), nullptr, nullptr);
    const std::string line = "[TCP] 127.0.0.1:4000 --> 127.0.0.1:" + std::to_string(echo.Port()) +
                             " match IPCIDR(127.0.0.0/8) using DIRECT";
    auto sniffer = std::make_shared<testSniffer>(true, "");
    // The log is not cleared between the passes, so the expected number of lines is one after the
    // first and two after the second.
    int dials = 0;
    for (bool sniffing : {false, true}) {
        SCOPED_TRACE(sniffing ? "sniffing" : "outbound");
        UpdateSniffer(sniffing ? sniffer : nullptr);
        LastTracker last;
        auto m = Meta("", "127.0.0.1", echo.Port());
        m->Type = constant::Type::HTTP;
        net::ConnPtr c = runtime::RunSync(DefaultTunnel()->DialTCPConn(m));
        ASSERT_TRUE(c);
        EXPECT_EQ(deadline::IsPipe(c), sniffing);
        EXPECT_EQ(EchoThrough(c, "hello"), "hello");
        ++dials;
        // In the sniffing pass the counting happens in the tunnel's relay, so the client may hold
        // the echo before the total shows it.
        ASSERT_TRUE(tests::Eventually([&] { return last.Get() && last.Get()->DownloadTotal == 5; }));
        statistic::TrackerInfoPtr info = last.Get();
        EXPECT_EQ(info->UploadTotal.load(), 5);
        // Both passes share one sniffer object: it is not active in the first and reads a single
        // connection in the second.
        EXPECT_EQ(sniffer->sniffs.load(), sniffing ? 1 : 0);
        EXPECT_EQ(logs.Count(line), dials) << logs.All();
        ASSERT_TRUE(statistic::DefaultManager().Get(info->UUID.String()));
        (void)c->Close();
        std::string id = info->UUID.String();
        // With a pipe, the tracker closes only once the relay notices the end, hence the polling.
        EXPECT_TRUE(tests::Eventually([&] { return !statistic::DefaultManager().Get(id); }));
    }
    // With no active sniffer the dials below take the direct road, where a refusal comes back as a
    // null connection.
    UpdateSniffer(nullptr);
    // Nothing is dialled for bad metadata or while suspended.
    EXPECT_EQ(runtime::RunSync(DefaultTunnel()->DialTCPConn(Meta("", "", 80))), nullptr);
    OnSuspend();
    auto suspended = Meta("", "127.0.0.1", echo.Port());
    EXPECT_EQ(runtime::RunSync(DefaultTunnel()->DialTCPConn(suspended)), nullptr);
    // Still two: neither refused dial got as far as the line that reports a connection.
    EXPECT_EQ(logs.Count(line), dials);
}

}  // namespace
}  // namespace core::tunnel
