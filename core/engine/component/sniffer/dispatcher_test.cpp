/*
 * Tests the dispatcher from outside, through NewDispatcher, TCPSniff and UDPSniff. The stream
 * tests share SniffStream, which writes chunks into a loopback connection, sniffs the other end
 * and reads everything back, so each can check both the metadata and that no byte was lost.
 * Expected log lines tell apart outcomes that return the same false, such as a failed sniff and a
 * skipped one. The UDP test passes a protected QUIC Initial through the wrapper and a recording
 * sender.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/component/sniffer/dispatcher.h"
#include "core/engine/component/sniffer/sniffer.h"
#include "core/engine/component/sniffer/testing.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback.h"
#include "tests/support/peer.h"

namespace core::sniffer {
namespace {

using constant::sniffer::Type;
using testing::Bytes;

// Matches whole names exactly and with regard to case, so a test lists each name it means to hit.
class names final : public constant::DomainMatcher {
  public:
    names(std::initializer_list<std::string> n) : names_(n) {}
    bool MatchDomain(std::string_view host) const override { return names_.count(std::string(host)) != 0; }

  private:
    std::set<std::string> names_;
};
class addresses final : public constant::IpMatcher {
  public:
    // Dereferences the parse result unchecked, so the text must be a valid address.
    explicit addresses(std::string_view ip) : ip_(*netip::ParseAddr(ip)) {}
    bool MatchIp(const netip::Addr& ip) const override { return ip == ip_; }

  private:
    netip::Addr ip_;
};

// The port lists are left empty, so NewSniffer fills in 80 for HTTP and 443 for TLS and QUIC.
// ParsePureIp lets metadata without a host be sniffed.
Config AllSniffers(bool overrideDest = true) {
    Config c;
    c.Enable = true;
    c.ParsePureIp = true;
    c.Sniffers[Type::HTTP] = {overrideDest, {}};
    c.Sniffers[Type::TLS] = {overrideDest, {}};
    c.Sniffers[Type::QUIC] = {overrideDest, {}};
    return c;
}

DispatcherPtr Make(const Config& c) {
    auto [d, err] = NewDispatcher(c);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
    // this function must return one.
    EXPECT_FALSE(err);
    return d;
}

// With the default empty host the connection qualifies through ParsePureIp; passing a host takes
// that reason away.
constant::MetadataPtr Meta(uint16_t port, std::string host = {}, std::string dst = "93.184.216.34") {
    auto m = std::make_shared<constant::Metadata>();
    m->SrcIP = *netip::ParseAddr("127.0.0.1");
    m->SrcPort = 40000;
    m->DstIP = *netip::ParseAddr(dst);
    m->DstPort = port;
    m->Host = std::move(host);
    return m;
}

struct Sniffed {
    bool applied = false;
    std::string rest;  // every byte the client sent, read after the sniff
};

// Parameters, not captures: they live in the coroutine's frame.
Task<void> WriteChunks(net::ConnPtr client, std::vector<std::string> chunks,
                       std::chrono::milliseconds pause) {
    for (size_t i = 0; i < chunks.size(); ++i) {
        // The pause falls between chunks and never before the first, so an empty first chunk turns
        // it into a delay before any byte is sent.
        if (i && pause.count()) co_await runtime::Sleep(pause);
        co_await client->Write(
            std::span(reinterpret_cast<const uint8_t*>(chunks[i].data()), chunks[i].size()));
    }
}

// Sends chunks from the client of a loopback pair (pause between them) while the dispatcher sniffs
// the server end; then reads everything back from the server end.
Sniffed SniffStream(const DispatcherPtr& d, const constant::MetadataPtr& m, std::vector<std::string> chunks,
                    std::chrono::milliseconds pause = {}) {
    // Capturing by reference works because RunSync hands back the finished result, so the caller's
    // arguments outlive the coroutine.
    return runtime::RunSync([&]() -> Task<Sniffed> {
        auto pair = co_await tests::support::LoopbackPair();
        auto conn = net::NewBufferedConn(pair.server);
        auto client = pair.client;
        size_t total = 0;
        for (const auto& c : chunks) total += c.size();
        // Spawned rather than awaited, so that the sniff is already waiting while later chunks are
        // still to be written.
        runtime::Spawn(WriteChunks(client, chunks, pause));
        Sniffed out;
        out.applied = co_await d->TCPSniff(conn, m);
        std::vector<uint8_t> buf(65536);
        // Stops at the expected total instead of at end of stream, because the client is closed
        // only after this loop. An early error leaves rest short, and the caller's comparison then
        // fails.
        while (out.rest.size() < total) {
            auto r = co_await conn->Read(buf);
            if (r.err) break;
            out.rest.append(buf.begin(), buf.begin() + r.n);
        }
        conn->Close();
        client->Close();
        co_return out;
    });
}

std::string Str(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(TCPSniff, RealStreamsKeepEveryByte) {
    auto d = Make(AllSniffers());
    const std::string hello = Str(testing::TLSRecords(testing::ClientHello([&](auto& o) {
        o.serverName = "tls.example";
        // The padding keeps the message longer than the 200 bytes at which the split case cuts it.
        o.padding = 600;
    })));
    struct Case {
        std::string what;
        uint16_t port;
        std::vector<std::string> chunks;
        // Expected in lower case and without port, as the HTTP sniffer returns it: "Web.Example"
        // gives "web.example".
        std::string host;
    } cases[] = {
        {"http", 80, {"GET /a HTTP/1.1\r\nHost: Web.Example\r\n\r\n"}, "web.example"},
        {"http head in pieces",
         80,
         {"GE", "T /a HTTP/1.1\r\nUser-Agent: x\r\n", "Host: web.example:80\r\n\r\nbody"},
         "web.example"},
        {"tls", 443, {hello}, "tls.example"},
        {"tls in two pieces 300 ms apart", 443, {hello.substr(0, 200), hello.substr(200)}, "tls.example"},
    };
    for (const Case& c : cases) {
        auto m = Meta(c.port);
        std::string sent;
        for (const auto& s : c.chunks) sent += s;
        // With a 300 ms pause the three-piece request is complete about 600 ms after its first
        // byte, inside the one second allowed for the rest.
        Sniffed r = SniffStream(d, m, c.chunks, std::chrono::milliseconds(300));
        EXPECT_TRUE(r.applied) << c.what;
        EXPECT_EQ(r.rest, sent) << c.what;
        EXPECT_EQ(m->Host, c.host) << c.what;
        EXPECT_EQ(m->SniffHost, c.host) << c.what;
        // Override is on, so the address is cleared along with the host change.
        EXPECT_FALSE(m->DstIP.IsValid()) << c.what;
    }
}

// Checks the TLS path against a ClientHello made by a real client rather than by the test helpers.
TEST(TCPSniff, OpensslClientHello) {
    std::string openssl = tests::support::FindProgram("openssl");
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    auto d = Make(AllSniffers(false));
    // The sniffers look at the port in the metadata, so 443 selects TLS although the listener is
    // on another port.
    auto m = Meta(443);
    // Declared outside the coroutine so that the process object outlives the whole exchange.
    tests::support::Process client;
    bool applied = runtime::RunSync([&]() -> Task<bool> {
        // Port 0 lets the system choose a free one, which is read back below for the client's
        // command line.
        auto listener = net::ListenTCP(netip::AddrPort(*netip::ParseAddr("127.0.0.1"), 0));
        EXPECT_TRUE(listener.Ok());
        const uint16_t port = (*listener)->Addr()->AddrPort()->Port();
        auto started = tests::support::Process::Start(
            {openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername",
             "sni.example.test"},
            "/dev/null");
        EXPECT_TRUE(started.Ok());
        if (started.Ok()) client = std::move(*started);
        auto accepted = co_await (*listener)->Accept();
        EXPECT_TRUE(accepted.Ok());
        if (!accepted.Ok()) co_return false;
        auto conn = net::NewBufferedConn(*accepted);
        bool ok = co_await d->TCPSniff(conn, m);
        // The ClientHello is still there for the real server.
        EXPECT_GE(conn->Buffered(), 5u);
        // 22 is the TLS record type for handshake messages, so the buffer still begins at the
        // start of the record.
        EXPECT_EQ(conn->Reader()->BufferedBytes()[0], 22);
        conn->Close();
        (*listener)->Close();
        co_return ok;
    });
    EXPECT_TRUE(applied);
    // Override off: only the sniffed host, and the DNS mode back to normal.
    EXPECT_EQ(m->SniffHost, "sni.example.test");
    EXPECT_EQ(m->Host, "");
    EXPECT_EQ(m->DstIP.String(), "93.184.216.34");
}

TEST(TCPSniff, ASilentClientTimesOutAndLosesNothing) {
    tests::support::LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    auto d = Make(AllSniffers());
    auto m = Meta(80);
    // The client writes only after the sniff's one second for the first byte.
    auto start = std::chrono::steady_clock::now();
    // The empty first chunk sends nothing, so the request leaves after 1500 ms, well past the
    // first-byte limit.
    Sniffed r = SniffStream(d, m, {"", "GET / HTTP/1.1\r\nHost: late.example\r\n\r\n"},
                            std::chrono::milliseconds(1500));
    EXPECT_FALSE(r.applied);
    // The bound is a little under one second to leave room for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // The timeout ended the peek alone; the connection stays open and the late request is read in
    // full.
    EXPECT_EQ(r.rest, "GET / HTTP/1.1\r\nHost: late.example\r\n\r\n");
    EXPECT_EQ(m->Host, "");
    EXPECT_EQ(m->DstIP.String(), "93.184.216.34");
    EXPECT_EQ(logs.Count("[Sniffer] [93.184.216.34] the data length not enough, error: "), 1);
    EXPECT_EQ(logs.Count("i/o timeout"), 1);
    EXPECT_EQ(
        logs.Count("[Sniffer] All sniffing sniff failed with from [127.0.0.1:40000] to [93.184.216.34:80]"),
        1);
}

// Each case changes the common config and metadata, then sends the same valid request, so the
// outcome depends on the gating rules and not on the bytes.
TEST(TCPSniff, WhichConnectionsAreSniffed) {
    const std::string request = "GET / HTTP/1.1\r\nHost: found.example\r\n\r\n";
    struct Case {
        std::string what;
        std::function<void(Config&)> config;
        std::function<void(constant::Metadata&)> meta;
        bool sniffed;
    } cases[] = {
        {"a host name without force-domain", [](Config&) {},
         [](constant::Metadata& m) { m.Host = "asked.example"; }, false},
        {"no host name with parse-pure-ip", [](Config&) {}, [](constant::Metadata&) {}, true},
        {"no host name without parse-pure-ip", [](Config& c) { c.ParsePureIp = false; },
         [](constant::Metadata&) {}, false},
        {"a DNS mapping with force-dns-mapping",
         [](Config& c) {
             // ParsePureIp goes off so that ForceDnsMapping is the one reason left to sniff.
             c.ParsePureIp = false;
             c.ForceDnsMapping = true;
         },
         [](constant::Metadata& m) {
             m.Host = "asked.example";
             m.DNSMode = constant::DNSMode::RedirHost;
         },
         true},
        {"a DNS mapping without force-dns-mapping", [](Config&) {},
         [](constant::Metadata& m) {
             m.Host = "asked.example";
             m.DNSMode = constant::DNSMode::RedirHost;
         },
         false},
        {"a forced domain",
         [](Config& c) {
             c.ForceDomain = {std::make_shared<names>(std::initializer_list<std::string>{"asked.example"})};
         },
         [](constant::Metadata& m) { m.Host = "asked.example"; }, true},
        {"a skipped destination, even forced",
         [](Config& c) {
             c.ForceDomain = {std::make_shared<names>(std::initializer_list<std::string>{"asked.example"})};
             // The same forced domain as in the case before, now with its address on the skip
             // list, which is consulted first.
             c.SkipDstAddress = {std::make_shared<addresses>("93.184.216.34")};
         },
         [](constant::Metadata& m) { m.Host = "asked.example"; }, false},
        {"a skipped source", [](Config& c) { c.SkipSrcAddress = {std::make_shared<addresses>("127.0.0.1")}; },
         [](constant::Metadata&) {}, false},
        {"a port no sniffer takes", [](Config&) {}, [](constant::Metadata& m) { m.DstPort = 8080; }, false},
        {"a port of the configured ranges",
         [](Config& c) {
             // The range replaces the default port 80, and 8080 lies within 8000 to 8090.
             c.Sniffers[Type::HTTP].Ports = {{8000, 8090}};
         },
         [](constant::Metadata& m) { m.DstPort = 8080; }, true},
    };
    for (const Case& c : cases) {
        Config config = AllSniffers();
        c.config(config);
        auto m = Meta(80);
        c.meta(*m);
        // A new dispatcher per case keeps failure counts from carrying over.
        Sniffed r = SniffStream(Make(config), m, {request});
        EXPECT_EQ(r.applied, c.sniffed) << c.what;
        EXPECT_EQ(m->SniffHost, c.sniffed ? "found.example" : "") << c.what;
        EXPECT_EQ(r.rest, request) << c.what;
        if (c.sniffed) {
            EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal) << c.what;
        }
    }
}

// The names fail at different points: an address or a malformed name ends as a failed sniff, while
// "skip.example" is well formed and is turned down later, in TCPSniff.
TEST(TCPSniff, NamesThatAreNeverApplied) {
    tests::support::LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    Config config = AllSniffers();
    config.SkipDomain = {std::make_shared<names>(std::initializer_list<std::string>{"skip.example"})};
    // Sharing one dispatcher works because each port collects three counted failures at most,
    // below the six that would stop the sniffing.
    auto d = Make(config);
    for (std::string host : {"skip.example", "-bad.example", "1.2.3.4", "bad-.example"}) {
        auto m = Meta(80);
        Sniffed r = SniffStream(d, m, {"GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
        EXPECT_FALSE(r.applied) << host;
        EXPECT_EQ(m->SniffHost, "") << host;
        EXPECT_EQ(m->DstIP.String(), "93.184.216.34") << host;
    }
    // Names the TLS sniffer reads as they stand are refused by the dispatcher.
    for (std::string name : {"1.2.3.4", "-x.example", "a..b", "skip.example"}) {
        auto m = Meta(443);
        const Bytes hello = testing::TLSRecords(testing::ClientHello([&](auto& o) { o.serverName = name; }));
        Sniffed r = SniffStream(d, m, {Str(hello)});
        EXPECT_FALSE(r.applied) << name;
        EXPECT_EQ(m->SniffHost, "") << name;
        EXPECT_EQ(r.rest, Str(hello)) << name;
    }
    // One line from the HTTP loop and one from the TLS loop; the malformed names don't get as far
    // as this message.
    EXPECT_EQ(logs.Count("[Sniffer] Skip sni[skip.example]"), 2);
}

TEST(TCPSniff, RepeatedFailuresSkipTheDestination) {
    tests::support::LogLines logs;
    log::SetLevel(log::LogLevel::kDebug);
    Config config = AllSniffers();
    config.ForceDomain = {std::make_shared<names>(std::initializer_list<std::string>{"forced.example"})};
    auto d = Make(config);
    // "not" is no HTTP method, so each sniff fails at once without waiting for more bytes. Six
    // failures bring the count to 6 and the seventh connection is skipped unread, hence one skip
    // line and six failure lines.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(SniffStream(d, Meta(80), {"not a request at all"}).applied);
    EXPECT_EQ(logs.Count("[Sniffer] Skip sniffing[93.184.216.34:80] due to multiple failures"), 1);
    EXPECT_EQ(logs.Count("All sniffing sniff failed"), 6);
    // A forced domain is sniffed anyway, and its failures are not counted.
    EXPECT_FALSE(SniffStream(d, Meta(80, "forced.example"), {"still not a request"}).applied);
    // The total moves from 6 to 7, which shows that the forced connection was really sniffed
    // although the count was full.
    EXPECT_EQ(logs.Count("All sniffing sniff failed"), 7);
    auto m = Meta(80, "forced.example");
    // Succeeds on the same address and port as the failures, so it deletes their count.
    EXPECT_TRUE(SniffStream(d, m, {"GET / HTTP/1.1\r\nHost: real.example\r\n\r\n"}).applied);
    EXPECT_EQ(m->Host, "real.example");
    // The success cleared the count: the destination is sniffed again.
    auto again = Meta(80);
    EXPECT_TRUE(SniffStream(d, again, {"GET / HTTP/1.1\r\nHost: real.example\r\n\r\n"}).applied);
    // Another port of the same address has its own count; an IPv4-mapped address shares the IPv4 one.
    EXPECT_FALSE(SniffStream(d, Meta(80, "", "::ffff:93.184.216.34"), {"nope nope nope"}).applied);
    // Still 1: after the reset, the failure on the mapped address counts as the first again.
    EXPECT_EQ(logs.Count("due to multiple failures"), 1);
}

TEST(NewDispatcher, KindsAndErrors) {
    Config config = AllSniffers();
    // A value Init does not list, so four configured kinds face three built sniffers and the
    // construction fails.
    config.Sniffers[static_cast<Type>(5)] = {};
    tests::support::LogLines logs;
    auto [d, err] = NewDispatcher(config);
    EXPECT_EQ(err, ErrUnsupportedSniffer);
    // ASSERT, because the next line dereferences d.
    ASSERT_TRUE(d);
    // The config asked for Enable, but the dispatcher returned with an error is a fresh one that
    // never saw it.
    EXPECT_FALSE(d->Enable());
    EXPECT_EQ(logs.Count("Sniffer name[Unknown] is error"), 1);
    // The empty dispatcher sniffs nothing.
    EXPECT_FALSE(SniffStream(d, Meta(80), {"GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"}).applied);

    Config off = AllSniffers();
    off.Enable = false;
    EXPECT_FALSE(Make(off)->Enable());
    EXPECT_TRUE(Make(AllSniffers())->Enable());
}

TEST(UDPSniff, WrapsOnlyFlowsItMaySniff) {
    auto d = Make(AllSniffers());
    auto sink = std::make_shared<testing::RecordingSender>();
    const Bytes initial = testing::ProtectInitial(
        testing::CryptoFrame(0, testing::ClientHello([&](auto& o) { o.serverName = "quic.example"; })));

    auto m = Meta(443);
    m->NetWork = constant::NetWork::UDP;
    auto packet = testing::Datagram(initial, m);
    // The QUIC sniffer works over several packets, so UDPSniff returns its wrapper here; the flows
    // further down must get back the very sender they passed in.
    auto wrapped = d->UDPSniff(packet, sink);
    ASSERT_NE(wrapped, sink);
    // The wrapper has to be given the packet before DoSniff, since that is where it sees the
    // ClientHello.
    wrapped->Send(packet);
    EXPECT_EQ(sink->sent, 1);
    Error err = runtime::RunSync([&]() -> Task<Error> { co_return co_await wrapped->DoSniff(m); });
    EXPECT_FALSE(err);
    EXPECT_EQ(sink->sniffs, 1);
    EXPECT_EQ(m->Host, "quic.example");
    EXPECT_FALSE(m->DstIP.IsValid());

    // No configured range holds port 53.
    auto other = Meta(53);
    other->NetWork = constant::NetWork::UDP;
    EXPECT_EQ(d->UDPSniff(testing::Datagram(initial, other), sink), sink);
    // The host is set and not forced, so ParsePureIp does not apply.
    auto named = Meta(443, "asked.example");
    named->NetWork = constant::NetWork::UDP;
    EXPECT_EQ(d->UDPSniff(testing::Datagram(initial, named), sink), sink);
    Config tcpOnly = AllSniffers();
    // TLS also covers port 443, but it is not offered UDP flows, so without QUIC nothing is left
    // to wrap the sender.
    tcpOnly.Sniffers.erase(Type::QUIC);
    EXPECT_EQ(Make(tcpOnly)->UDPSniff(testing::Datagram(initial, Meta(443)), sink), sink);

    // A name on the skip list is refused by the replace function.
    Config skip = AllSniffers();
    skip.SkipDomain = {std::make_shared<names>(std::initializer_list<std::string>{"quic.example"})};
    auto refused = Meta(443);
    auto wrapper = Make(skip)->UDPSniff(testing::Datagram(initial, refused), sink);
    wrapper->Send(testing::Datagram(initial, refused));
    err = runtime::RunSync([&]() -> Task<Error> { co_return co_await wrapper->DoSniff(refused); });
    // The sniffer does find the name, but domainCanReplace refuses it inside the callback, so
    // neither field is written.
    EXPECT_EQ(refused->Host, "");
    EXPECT_EQ(refused->SniffHost, "");
}

}  // namespace
}  // namespace core::sniffer
