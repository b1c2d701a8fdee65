// XHTTP: the wire facts as tables (ranges, paths, session ids, placements, padding, browser
// headers, reuse), the upload queue, and our client against our server in every mode on
// HTTP/1.1, cleartext HTTP/2 and HTTP/2 over TLS; curl as a raw client of the server.

#include "core/engine/transport/xhttp/xhttp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <sstream>
#include <thread>

#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/transport/http2/http2.h"
#include "tests/support/caddy.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback/loopback.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace core::xhttp {
namespace {

using runtime::RunSync;

// A view of the string's bytes, not a copy, so the string must outlive the use. A temporary is
// fine inside one co_await expression, because it lives until that whole expression has finished.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Table of accepted and refused texts. A row expects either a range or, with want empty, an exact
// error message. "-5" splits at its dash and leaves an empty first number, which is why the
// parser's message quotes "". The last row is refused although both numbers parse: 0 to
// 9223372036854775807 holds 2^63 values, one more than an int64_t can count.
TEST(XHTTPWire, ParseRange) {
    struct Case {
        std::string text;
        std::optional<Range> want;
        std::string err;
    } cases[] = {
        {"", Range{7, 9}, ""},
        {"   ", Range{7, 9}, ""},
        {"5", Range{5, 5}, ""},
        {" 10 - 20 ", Range{10, 20}, ""},
        {"+3", Range{3, 3}, ""},
        {"20-10", std::nullopt, "invalid range: 20-10"},
        {"1-2-3", std::nullopt, "invalid range: 1-2-3"},
        {"-5", std::nullopt, "strconv.ParseInt: parsing \"\": invalid syntax"},
        {"a", std::nullopt, "strconv.ParseInt: parsing \"a\": invalid syntax"},
        {"0-9223372036854775807", std::nullopt, "invalid range: 0-9223372036854775807"},
    };
    for (const Case& c : cases) {
        // The default "7-9" appears in no row's text, so a result of 7 to 9 can only come from the
        // default. The blank row "   " shows that spaces count as an empty text.
        Result<Range> r = ParseRange(c.text, "7-9");
        if (c.want) {
            ASSERT_TRUE(r) << c.text << ": " << r.Err().Message();
            EXPECT_EQ(*r, *c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.Err().Message(), c.err) << c.text;
        }
    }
    // A range of one value must return that value. The second loop uses 0 to 3 and checks that
    // both bounds hold; it makes no claim about how the draws are spread.
    for (int i = 0; i < 100; ++i) EXPECT_EQ((Range{7, 7}.Rand()), 7);
    Range r{0, 3};
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(r.Rand() >= 0 && r.Rand() <= 3);
}

// Checks the settings that are normalised before use. An empty placement for session or sequence
// number means the path, and the path gets its closing slash when at least one of the two goes
// there: "xhttp" becomes "/xhttp/" by default, "/xhttp" with query and header, and "/a" becomes
// "/a/" when only the number is in the path.
TEST(XHTTPWire, PathsChunksAndLimits) {
    struct PathCase {
        std::string path, session, seq, want;
    } paths[] = {
        {"", "", "", "/"},
        {"xhttp", "", "", "/xhttp/"},
        {"/xhttp/", "", "", "/xhttp/"},
        {"xhttp", "query", "header", "/xhttp"},
        {"/a", "query", "path", "/a/"},
    };
    for (const PathCase& p : paths) {
        Config c;
        c.Path = p.path;
        c.SessionPlacement = p.session;
        c.SeqPlacement = p.seq;
        EXPECT_EQ(c.NormalizedPath(), p.want) << p.path;
    }
    // A configured chunk size below 64 is raised, so "10" gives 64 to 64, while "100-5000" stays
    // as written. With no text the placement chooses the default: 2048 to 3072 for cookies, 3072
    // to 4096 for headers, and a fixed 1000000 for the body.
    struct ChunkCase {
        std::string text, placement;
        Range want;
    } chunks[] = {
        {"10", "", {64, 64}},         {"100-5000", "", {100, 5000}},    {"", "cookie", {2048, 3072}},
        {"", "header", {3072, 4096}}, {"", "body", {1000000, 1000000}},
    };
    for (const ChunkCase& k : chunks) {
        Config c;
        c.UplinkChunkSize = k.text;
        c.UplinkDataPlacement = k.placement;
        Result<Range> r = c.GetNormalizedUplinkChunkSize();
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, k.want) << k.text << " " << k.placement;
    }
    // The post limit is judged by its upper end: "0" is refused because its maximum is zero, while
    // "0-5" passes. Errors from the number parser get the setting's name in front, so a user can
    // tell which option was wrong.
    Config c;
    c.ScMaxEachPostBytes = "0";
    EXPECT_EQ(c.GetNormalizedScMaxEachPostBytes().Err().Message(),
              "invalid sc-max-each-post-bytes: must be greater than zero");
    c.ScMaxEachPostBytes = "0-5";
    EXPECT_TRUE(c.GetNormalizedScMaxEachPostBytes());
    c.XPaddingBytes = "x";
    EXPECT_EQ(c.GetNormalizedXPaddingBytes().Err().Message(),
              "invalid x-padding-bytes: strconv.ParseInt: parsing \"x\": invalid syntax");

    // Modes, transports and keep-alive.
    Config m;
    // With no mode set, the choice depends on the reality flag and on a separate download
    // endpoint. Without the flag it is packet-up and with it stream-one. A download endpoint of
    // its own rules out stream-one, whose single request carries both directions, so the result
    // turns into stream-up.
    EXPECT_EQ(m.EffectiveMode(false), "packet-up");
    EXPECT_EQ(m.EffectiveMode(true), "stream-one");
    m.DownloadConfig = std::make_shared<Config>();
    EXPECT_EQ(m.EffectiveMode(true), "stream-up");
    // The makers are null on purpose: calling an empty std::function would throw, so getting a
    // plain error back also shows that the mode is checked before a transport is made.
    Config bad;
    bad.Mode = "weird";
    EXPECT_EQ(NewClient(bad, nullptr, nullptr, false).Err().Message(),
              "xhttp mode weird is not implemented yet");
    // A list selects HTTP/3 or HTTP/1.1 when that protocol is its sole entry. A mixed list such as
    // h2 with http/1.1, and the empty list, both mean HTTP/2.
    EXPECT_EQ(KindOfALPN({"h3"}), TransportKind::HTTP3);
    EXPECT_EQ(KindOfALPN({"http/1.1"}), TransportKind::HTTP1);
    EXPECT_EQ(KindOfALPN({"h2", "http/1.1"}), TransportKind::HTTP2);
    EXPECT_EQ(KindOfALPN({}), TransportKind::HTTP2);
    using std::chrono::seconds;
    // The pair is the QUIC period first and the HTTP/2 ping second. Zero asks for the defaults of
    // 10 and 45 seconds, and a negative value turns both off, which is reported as zero.
    EXPECT_EQ(KeepAlivePeriods(seconds(0)), std::make_pair(seconds(10), seconds(45)));
    EXPECT_EQ(KeepAlivePeriods(seconds(-1)), std::make_pair(seconds(0), seconds(0)));
}

// Each row names a character table and a length text, then either the error or the bounds of the
// id's length. The row "uuid" with length 1 still gives 36 characters, so that table ignores the
// length. "0-40" is refused for its lower end, since a draw of 0 would make an empty id.
TEST(XHTTPWire, SessionIDs) {
    struct Case {
        std::string table, length, err;
        size_t minLen = 0, maxLen = 0;
    } cases[] = {
        {"", "", "", 32, 32},
        {"uuid", "1", "", 36, 36},
        {"hex", "4", "session-table or session-length is too small"},
        {"Base62", "0-40", "session-length must be greater than 0"},
        {"abcdefghijklmnop\x80", "", "session-table must contain only ASCII characters"},
        {"number", "10-12", "", 10, 12},
        {"a", "1-9999999999", "", 0, 0},
        {"hex", "x", "invalid session-length: strconv.ParseInt: parsing \"x\": invalid syntax"},
    };
    for (const Case& k : cases) {
        Config c;
        c.SessionTable = k.table;
        c.SessionLength = k.length;
        Result<SessionIDGenerator> g = GetGenerateSessionID(c);
        if (!k.err.empty()) {
            ASSERT_FALSE(g) << k.table;
            EXPECT_EQ(g.Err().Message(), k.err) << k.table;
            continue;
        }
        ASSERT_TRUE(g) << k.table << ": " << g.Err().Message();
        // A maxLen of 0 marks a row whose generator must be made but not run: with "1-9999999999"
        // a single call could build an id of several gigabytes.
        if (k.maxLen == 0) continue;
        std::string id = (*g)();
        EXPECT_TRUE(id.size() >= k.minLen && id.size() <= k.maxLen) << id;
        if (k.table.empty()) {
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        }
        if (k.table == "number") {
            EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        }
        // In the 8-4-4-4-12 layout the third group starts at index 8 + 1 + 4 + 1 = 14. Its first
        // character is the UUID version, and 4 stands for a random one.
        if (k.table == "uuid") {
            EXPECT_EQ(id[14], '4') << id;
        }
    }
}

// The client's placement and the server's extraction are tested as a pair with the same Config:
// FillPacketRequest writes session "sid" and number "7" where the row asks, and
// ExtractMetaFromRequest must find both again. No keys are configured, so the rows also pin the
// default names, which are x_session and x_seq in queries and cookies but X-Session and X-Seq as
// headers.
TEST(XHTTPWire, MetaPlacements) {
    struct Case {
        std::string session, seq, dataPlacement;
        std::string wantPath, wantQuery, header, headerValue;
    } cases[] = {
        {"", "", "", "/xhttp/sid/7", "", "", ""},
        {"query", "header", "", "/xhttp", "x_session=sid", "X-Seq", "7"},
        {"cookie", "query", "", "/xhttp", "x_seq=7", "Cookie", "x_session=sid"},
        {"header", "path", "", "/xhttp/7", "", "X-Session", "sid"},
    };
    for (const Case& k : cases) {
        Config c;
        c.Path = "/xhttp";
        c.SessionPlacement = k.session;
        c.SeqPlacement = k.seq;
        Request r;
        r.Host = "h.test";
        // The path must be normalised before the request is filled, because path metadata is
        // appended to it: "/xhttp/" grows to "/xhttp/sid/7", or to "/xhttp/7" when the session
        // travels in a header. With both values elsewhere it stays "/xhttp".
        r.Path = c.NormalizedPath();
        // An Error converts to true when there is a failure, so ASSERT_FALSE here means that the
        // call succeeded. A Result works the other way round and is true when it holds a value.
        ASSERT_FALSE(FillPacketRequest(c, r, "sid", "7", {1, 2, 3}));
        EXPECT_EQ(r.Path, k.wantPath) << k.session;
        EXPECT_EQ(r.RawQuery, k.wantQuery) << k.session;
        if (!k.header.empty()) {
            EXPECT_EQ(r.Header.Get(k.header), k.headerValue) << k.session;
        }
        EXPECT_EQ(r.Body, (std::vector<uint8_t>{1, 2, 3}));
        // The server reads back what the client placed.
        ServerRequest s{"POST", r.Host, r.Path, r.RawQuery, r.Header, 3};
        Meta m = ExtractMetaFromRequest(c, s, c.NormalizedPath());
        EXPECT_EQ(m.SessionID, "sid") << k.session;
        EXPECT_EQ(m.Seq, "7") << k.session;
    }
    Config c;
    // The path is exactly the base, with nothing behind it. That must read as no session at all
    // rather than as an error.
    ServerRequest empty{"GET", "", "/", "", {}, 0};
    EXPECT_EQ(ExtractMetaFromRequest(c, empty, "/").SessionID, "");

    // Payload in numbered headers and cookies; an empty key names them "-0", "_0".
    for (std::string placement : {"header", "cookie"}) {
        Config p;
        p.UplinkDataPlacement = placement;
        p.UplinkChunkSize = "64";
        Request r;
        // One hundred bytes are 800 bits, which take 134 Base64 characters without padding. With
        // the chunk size fixed at 64 they are cut into 64, 64 and 6. Bytes of 0xfb also produce
        // the six-bit values 62 and 63, where the URL-safe alphabet differs from the standard one.
        std::vector<uint8_t> payload(100, 0xfb);
        ASSERT_FALSE(FillPacketRequest(p, r, "s", "0", payload));
        EXPECT_TRUE(r.Body.empty());
        std::string joined;
        // Collects parts 0, 1, 2 and so on until a number is missing, which is how the end is
        // recognised. Header::Get returns an empty string for a missing name, so Has must be asked
        // first; CookieGet already tells the two apart through its optional.
        for (int i = 0;; ++i) {
            std::optional<std::string> part =
                placement == "header" ? (r.Header.Has("-" + std::to_string(i))
                                             ? std::optional(r.Header.Get("-" + std::to_string(i)))
                                             : std::nullopt)
                                      : CookieGet(r.Header, "_" + std::to_string(i));
            if (!part) break;
            EXPECT_LE(part->size(), 64u);
            joined += *part;
        }
        EXPECT_EQ(joined.size(), 134u) << placement;  // 100 bytes as unpadded Base64
    }
}

TEST(XHTTPWire, Padding) {
    // The code lengths agree with nghttp2's Huffman coder: 8 copies of a byte plus 80 '0's encode
    // to the length of the '0's alone plus the code length in bytes.
    auto deflated = [](const std::string& v) {
        // A new deflater for each call keeps the sizes comparable, because no state from an
        // earlier value can shorten a later one. The NO_INDEX flag also keeps the field out of the
        // dynamic table.
        nghttp2_hd_deflater* d = nullptr;
        nghttp2_hd_deflate_new(&d, 4096);
        nghttp2_nv nv = {(uint8_t*)"x-a", (uint8_t*)v.data(), 3, v.size(), NGHTTP2_NV_FLAG_NO_INDEX};
        std::array<uint8_t, 512> out;
        ssize_t n = nghttp2_hd_deflate_hd(d, out.data(), out.size(), &nv, 1);
        nghttp2_hd_deflate_del(d);
        return size_t(n);
    };
    // The zeros keep the coder on its Huffman branch. A '0' costs 5 bits, so eighty take 50 bytes;
    // eight copies of the longest code, 30 bits, add 30, and the total of 80 is still below the 88
    // raw bytes. Eight copies also make the difference a whole number of bytes equal to the code
    // length. Both lengths stay under 127, so the length prefix remains a single byte.
    const std::string zeros(80, '0');
    const size_t base = deflated(zeros);
    for (int b = 0; b < 256; ++b)
        ASSERT_EQ(deflated(std::string(8, char(b)) + zeros) - base, kHuffmanCodeLengths[b]) << b;

    EXPECT_EQ(GeneratePadding("repeat-x", 100), std::string(100, 'X'));
    EXPECT_EQ(GeneratePadding("tokenish", 0), "");
    // For "tokenish" the requested 100 is a size after Huffman coding, not a count of characters.
    // The text itself has at least 120 characters, and its coded size may miss the target by two
    // bytes either way.
    for (int i = 0; i < 20; ++i) {
        std::string t = GeneratePadding("tokenish", 100);
        EXPECT_GE(t.size(), 120u);
        EXPECT_GE(HuffmanEncodedLength(t), 98u) << t;
        EXPECT_LE(HuffmanEncodedLength(t), 102u) << t;
    }
    Config c;
    // Empty padding is refused even when the given range is 0 to 0. The same zeros accept a
    // hundred characters, so they are not taken as a literal limit of zero.
    EXPECT_FALSE(IsPaddingValid(c, "", 0, 0, ""));
    EXPECT_TRUE(IsPaddingValid(c, std::string(100, 'X'), 0, 0, ""));
    EXPECT_FALSE(IsPaddingValid(c, std::string(99, 'X'), 100, 1000, "repeat-x"));
    // An 'X' has an 8-bit Huffman code, so 98 of them code to exactly 98 bytes. For "tokenish" the
    // check allows two bytes below the minimum of 100, which lets 98 pass and stops 97, whereas
    // "repeat-x" counts characters and already refuses 99.
    EXPECT_TRUE(IsPaddingValid(c, std::string(8 * 98 / 8, 'X'), 100, 1000, "tokenish"));  // 98 bytes coded
    EXPECT_FALSE(IsPaddingValid(c, std::string(97, 'X'), 100, 1000, "tokenish"));

    // Default placement: the Referer's query on requests, X-Padding on answers; the server reads
    // the Referer when there is one, else the request's own query.
    Request r;
    r.Host = "h.test";
    r.Path = "/p/";
    ASSERT_FALSE(FillStreamRequest(c, r, "sid"));
    const std::string referer = r.Header.Get("Referer");
    ASSERT_TRUE(referer.starts_with("https://h.test/p/?x_padding=X")) << referer;
    const size_t n = referer.size() - std::string("https://h.test/p/?x_padding=").size();
    EXPECT_TRUE(n >= 100 && n <= 1000) << n;
    // Both sources are filled at once, and their lengths tell them apart: the Referer holds at
    // least 100 characters and the request's own query holds two. Once the Referer is deleted, the
    // query is what remains.
    ServerRequest s{"GET", "h.test", "/p/sid", "x_padding=XX", r.Header, 0};
    EXPECT_EQ(ExtractXPaddingFromRequest(c, s, false).size(), n);
    s.Header.Del("Referer");
    EXPECT_EQ(ExtractXPaddingFromRequest(c, s, false), "XX");
    Header answer;
    // The inner braces are placement, key, header and raw URL, in that order. The header form
    // reads the header name, while the cookie form reads the key and adds "Path=/". The empty
    // method falls back to plain X characters, so a length of 5 gives "XXXXX".
    ApplyXPaddingToResponse(answer, {5, {"header", "", "X-Padding", ""}, ""});
    EXPECT_EQ(answer.Get("X-Padding"), "XXXXX");
    Header cookie;
    ApplyXPaddingToResponse(cookie, {3, {"cookie", "pk", "", ""}, ""});
    EXPECT_EQ(cookie.Get("Set-Cookie"), "pk=XXX; Path=/");
    // Obfuscated: a cookie wins, then the header, then the query.
    Config o;
    o.XPaddingObfsMode = true;
    o.XPaddingKey = "pk";
    o.XPaddingHeader = "X-P";
    o.XPaddingPlacement = "header";
    // The sources are added from the weakest to the strongest without removing the earlier ones,
    // so each expectation shows that the new source beats those already there. The configured
    // placement is "header", yet the query and the cookie are read as well: it does not limit
    // where the server looks.
    ServerRequest q{"GET", "", "/", "pk=QQ", {}, 0};
    EXPECT_EQ(ExtractXPaddingFromRequest(o, q, true), "QQ");
    q.Header.Set("X-P", "HH");
    EXPECT_EQ(ExtractXPaddingFromRequest(o, q, true), "HH");
    q.Header.Set("Cookie", "pk=CC");
    EXPECT_EQ(ExtractXPaddingFromRequest(o, q, true), "CC");
}

TEST(XHTTPWire, BrowserHeaders) {
    // The version functions take the time and the random draw as arguments, so a fixed date and a
    // draw of 0 give the same answer on whatever day the test runs. From this date, 35 days move
    // Chrome from 143 to 144.
    const int64_t jan13 = 1768262400;  // 2026-01-13T00:00:00Z
    EXPECT_EQ(DaysSince(jan13, 2026, 1, 13), 0);
    EXPECT_EQ(ChromeVersion(jan13, 0), 143);
    EXPECT_EQ(ChromeVersion(jan13 + 35 * 86400, 0), 144);
    EXPECT_EQ(getGreasedChUa(144, "chrome"),
              "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
    EXPECT_EQ(SafariVersion(1789948800, 0), "26.6");               // 2026-09-22 still belongs to 2025
    EXPECT_TRUE(SafariVersion(1791936000, 0).starts_with("27."));  // 2026-10-15

    // With no User-Agent set, the Chrome profile applies. TryDefaultHeadersWith takes neither a
    // date nor a draw, so for the headers that hold a version the test looks for the product name
    // and not for a number.
    Header chrome;
    TryDefaultHeadersWith(chrome, "fetch");
    for (auto [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"Sec-CH-UA-Mobile", "?0"},
                                                          {"Sec-CH-UA-Platform", "\"Windows\""},
                                                          {"DNT", "1"},
                                                          {"Sec-Fetch-Mode", "cors"},
                                                          {"Sec-Fetch-Dest", "empty"},
                                                          {"Sec-Fetch-Site", "same-origin"},
                                                          {"Priority", "u=1, i"},
                                                          {"Accept", "*/*"},
                                                          {"Accept-Language", "en-US,en;q=0.9"}})
        EXPECT_EQ(chrome.Get(name), value) << name;
    EXPECT_NE(chrome.Get("Sec-CH-UA").find("\"Google Chrome\""), std::string::npos);
    EXPECT_NE(chrome.Get("User-Agent").find("Chrome/"), std::string::npos);

    Header firefox;
    // The bare word "firefox" selects a profile and is replaced by a full User-Agent. The two
    // headers set beforehand show which values give way: Sec-Fetch-Mode is overwritten with "cors"
    // to fit a fetch, while the caller's Accept stays.
    firefox.Set("User-Agent", "firefox");
    firefox.Set("Sec-Fetch-Mode", "navigate");
    firefox.Set("Accept", "text/html");
    TryDefaultHeadersWith(firefox, "fetch");
    EXPECT_NE(firefox.Get("User-Agent").find("Firefox/"), std::string::npos);
    EXPECT_EQ(firefox.Get("Priority"), "u=4");
    EXPECT_EQ(firefox.Get("Accept-Language"), "en-US,en;q=0.5");
    EXPECT_EQ(firefox.Get("Sec-Fetch-Mode"), "cors");
    EXPECT_EQ(firefox.Get("Accept"), "text/html");

    Header own;
    // A User-Agent that names no profile is kept unchanged and gets no browser headers beside it,
    // so it is not paired with values from a browser it does not claim to be.
    own.Set("User-Agent", "my agent");
    TryDefaultHeadersWith(own, "fetch");
    EXPECT_EQ(own.Get("User-Agent"), "my agent");
    EXPECT_FALSE(own.Has("Sec-Fetch-Mode"));
    Header plain;
    // The plain profile's word is a marker and must not reach the wire. Afterwards the header set
    // is empty, with the marker itself removed too.
    plain.Set("User-Agent", std::string(kPlainProfile));
    TryDefaultHeadersWith(plain, "fetch");
    EXPECT_TRUE(plain.Entries().empty());
}

// A transport that only counts its closes.
struct countingTransport final : RoundTripper {
    // Shared with the test, so the count can still be read after the manager has dropped the
    // transport.
    std::shared_ptr<int> closes;
    explicit countingTransport(std::shared_ptr<int> c) : closes(std::move(c)) {}
    // The reuse tests hand transports out and take them back without sending a request, so a fixed
    // failure is enough here.
    Task<Result<ExchangePtr>> Open(runtime::ContextPtr, Request) override { co_return errors::New("no"); }
    void CloseIdleConnections() override { ++*closes; }
};

// The strings of ReuseConfig are given by position: concurrency, connections, reuse times, request
// times, reusable seconds. Five dials with four connections allowed make four entries, and the
// fifth dial shares one of them. Three dials at a concurrency of two need two entries.
TEST(XHTTPReuse, Rows) {
    struct Case {
        const char* name;
        ReuseConfig config;
        int dials;
        size_t wantEntries;
    } cases[] = {
        {"defaults share one", {}, 5, 1},
        {"max-connections 4", {"", "4"}, 5, 4},
        {"max-concurrency 2", {"2"}, 3, 2},
    };
    for (const Case& c : cases) {
        auto closes = std::make_shared<int>(0);
        auto m = NewReuseManager(&c.config, [&] { return std::make_shared<countingTransport>(closes); });
        ASSERT_TRUE(m);
        // The transports have to stay alive while entries are counted. Destroying a ReuseTransport
        // hands its use back, and with max-concurrency 2 a freed place would let one entry serve
        // all three dials.
        std::vector<RoundTripperPtr> held;
        for (int i = 0; i < c.dials; ++i) held.push_back((*m)->GetTransport());
        EXPECT_EQ((*m)->Entries(), c.wantEntries) << c.name;
        // Dropping the uses leaves the entries idle but open, ready for the next dial. It is Close
        // on the manager that ends them, once for each entry.
        held.clear();
        EXPECT_EQ(*closes, 0) << c.name << ": idle entries stay open";
        (*m)->Close();
        EXPECT_EQ(*closes, int(c.wantEntries)) << c.name;
    }
    // c-max-reuse-times 3: four hand-outs, then a fresh entry; the used-up one closes once idle.
    auto closes = std::make_shared<int>(0);
    // A limit of 3 counts reuses after the first use, which gives 1 + 3 = 4 hand-outs from one
    // entry. The fifth call finds it used up and starts a second entry.
    ReuseConfig reuse{"", "", "3"};
    auto m = *NewReuseManager(&reuse, [&] { return std::make_shared<countingTransport>(closes); });
    std::vector<RoundTripperPtr> held;
    for (int i = 0; i < 4; ++i) held.push_back(m->GetTransport());
    EXPECT_EQ(m->Entries(), 1u);
    held.push_back(m->GetTransport());
    EXPECT_EQ(m->Entries(), 2u);
    // The removed_ flag makes the second Close do nothing. Four uses were out and one has come
    // back, so the entry is still busy and must not close.
    static_cast<ReuseTransport*>(held[0].get())->Close();
    static_cast<ReuseTransport*>(held[0].get())->Close();  // counts once
    EXPECT_EQ(*closes, 0);
    // The destructors hand back the three remaining uses; the first transport has already given up
    // its own. The entry is then both used up and idle, so it closes, while the second entry is
    // still held and keeps the count at 1.
    held.erase(held.begin(), held.begin() + 4);
    EXPECT_EQ(*closes, 1);
    // h-max-request-times 2 and h-max-reusable-secs 60 with a clock of the test's own.
    ReuseConfig limited{"", "", "", "2", "60"};
    auto closes2 = std::make_shared<int>(0);
    auto n = *NewReuseManager(&limited, [&] { return std::make_shared<countingTransport>(closes2); });
    auto now = ReuseManager::Clock::now();
    // The clock captures the variable by reference, so adding to now moves the manager's time. The
    // later step of 61 seconds passes the limit of 60 without a real wait.
    n->SetClock([&] { return now; });
    {
        // Each hand-out counts towards the limit of two requests, even though Open is never called
        // here. The third transport therefore needs a new entry. When the block ends all three
        // uses return, and only the first entry has spent both of its requests, so one close is
        // expected.
        RoundTripperPtr a = n->GetTransport(), b = n->GetTransport();
        EXPECT_EQ(n->Entries(), 1u);
        RoundTripperPtr c = n->GetTransport();
        EXPECT_EQ(n->Entries(), 2u) << "the first entry served its two";
    }
    EXPECT_EQ(*closes2, 1);
    RoundTripperPtr d = n->GetTransport();
    now += std::chrono::seconds(61);
    d.reset();
    EXPECT_EQ(*closes2, 2) << "an expired entry closes at its release";
}

// Drives the queue without a server: first the ordering of packets, then its limit, then the calls
// that do not wait, and last a whole stream as the session's reader.
TEST(XHTTPQueue, OrderLimitsAndReader) {
    auto pair = tests::ConnectPair();
    RunSync([&]() -> runtime::Task<void> {
        UploadQueue q(30);
        // Packet 0 is pushed last, so the first two have to be held back. Each payload is the
        // letter 'a' plus its number, and reading "abc" shows that the order comes from the
        // numbers and not from the arrival.
        static constexpr uint64_t kOrder[] = {1, 2, 0};
        for (uint64_t seq : kOrder) {
            Packet p{seq, std::vector<uint8_t>(1, uint8_t('a' + seq)), nullptr};
            EXPECT_FALSE(co_await q.Push(std::move(p)));
        }
        std::array<uint8_t, 8> b;
        std::string got;
        // One Read may return a single packet's bytes, so the loop gathers until all three letters
        // have arrived.
        while (got.size() < 3) {
            net::IoResult r = co_await q.Read(b);
            got.append(reinterpret_cast<char*>(b.data()), r.n);
        }
        EXPECT_EQ(got, "abc");
        // 31 held without the next: the reader gives up.
        for (uint64_t seq = 4; seq < 35; ++seq) {
            Packet p{seq, std::vector<uint8_t>(1, 1), nullptr};
            EXPECT_FALSE(co_await q.Push(std::move(p)));
        }
        // Packets 0 to 2 were read, so number 3 is next, but 4 to 34 are held. That is 31 packets,
        // the maximum of 30 plus one. Waiting would not help, because a queue this full has no
        // room left for the missing packet, so Read fails instead. One more push would have
        // waited, which is why the loop stops at 34.
        net::IoResult r = co_await q.Read(b);
        EXPECT_EQ(r.err.Message(), "packet queue is too large");
        EXPECT_FALSE(q.Close());
        // Number 3 is the very packet the reader was missing, but a closed queue takes nothing
        // more, wanted or not.
        Packet late{3, std::vector<uint8_t>(1, 1), nullptr};
        EXPECT_EQ((co_await q.Push(std::move(late))).Message(), "io: read/write on closed pipe");

        // An idle reader waits without a buffer: nothing to take until packet 0 is there.
        UploadQueue w(30);
        EXPECT_TRUE(errors::Is(w.TryRead(b).err, net::ErrWouldBlock));
        Packet later{1, std::vector<uint8_t>(1, 'y'), nullptr};
        EXPECT_FALSE(co_await w.Push(std::move(later)));
        EXPECT_TRUE(errors::Is(w.TryRead(b).err, net::ErrWouldBlock));
        // The queue is passed as an argument because arguments are copied into the coroutine's
        // frame. The lambda object is gone once this statement ends, so a capture would dangle as
        // soon as the task was suspended.
        runtime::Spawn([](UploadQueue* q) -> Task<void> {
            Packet p{0, std::vector<uint8_t>(1, 'x'), nullptr};
            (void)co_await q->Push(std::move(p));
        }(&w));
        EXPECT_FALSE(co_await w.WaitReadable());
        net::IoResult t = w.TryRead(b);
        EXPECT_EQ(t.n, 1u);
        EXPECT_EQ(b[0], 'x');
        // A single wake-up made both packets available: with 0 taken, the earlier held packet 1 is
        // next and can be read without another wait.
        t = w.TryRead(b);
        EXPECT_EQ(t.n, 1u);
        EXPECT_EQ(b[0], 'y');
        EXPECT_FALSE(w.Close());
        // After Close a waiting reader is released without an error, and the end of the stream is
        // reported by the read that follows. Code that waits must therefore still look at
        // TryRead's result.
        EXPECT_FALSE(co_await w.WaitReadable());
        EXPECT_TRUE(errors::Is(w.TryRead(b).err, errors::ErrEOF));

        // A packet with a Reader stands for a whole streamed upload, and a session can have one.
        // The second push fails at once instead of waiting, even though it offers the same
        // connection.
        UploadQueue s(30);
        Packet first{0, {}, pair.server}, second{0, {}, pair.server};
        EXPECT_FALSE(co_await s.Push(std::move(first)));
        EXPECT_EQ((co_await s.Push(std::move(second))).Message(), "uploadQueue.reader already exists");
        (void)pair.client->Close();
        (void)s.Close();
    });
}

// ---- our client against our server

enum class Wire { HTTP1, H2C, H2TLS };

// A loopback XHTTP server for one kind of wire, with an echo as its inner server, and a source of
// client transports that match it. The constructor starts the listener; maker() reads its port, so
// a client is built after the Peer.
struct Peer {
    Wire wire;
    std::shared_ptr<stdtls::Config> serverTLS;
    ServerHandlerPtr handler;
    std::unique_ptr<tests::LoopbackServer> server;
    std::shared_ptr<std::atomic<int>> conns = std::make_shared<std::atomic<int>>(0);

    // The inner server: it returns what it reads. Bytes are written back before the read's error
    // is looked at, since a read may deliver its last bytes together with the error.
    static Task<void> echo(net::ConnPtr c) {
        std::vector<uint8_t> b(40000);
        for (;;) {
            net::IoResult r = co_await c->Read(b);
            if (r.n > 0 && (co_await c->Write(std::span<const uint8_t>(b).first(r.n))).err) break;
            if (r.err) break;
        }
        (void)c->Close();
    }

    Peer(Wire w, Config cfg, ServerLimits limits = {}) : wire(w) {
        handler = *NewServerHandler(std::move(cfg), echo, nullptr, limits);
        if (w == Wire::H2TLS) {
            tests::support::TestPki pki = *tests::support::MakeTestPki("ec", {"DNS:x.test"});
            serverTLS = std::make_shared<stdtls::Config>();
            serverTLS->Certificates.push_back(*stdtls::X509KeyPair(pki.certPem, pki.keyPem));
            // Both protocols are offered, so the client's own list decides which one is
            // negotiated.
            serverTLS->NextProtos = {"h2", "http/1.1"};
        }
        server = std::make_unique<tests::LoopbackServer>(
            [h = handler, tls = serverTLS, w, n = conns](net::ConnPtr c, tests::LoopbackServer&) {
                return serve(std::move(c), h, tls, w, n);
            });
    }

    static Task<void> serveH2(ServerHandlerPtr h, runtime::ContextPtr done, http2::StreamPtr s) {
        std::shared_ptr<ServerExchange> x = NewHTTP2Exchange(std::move(s), std::move(done));
        co_await h->ServeHTTP(std::move(x));
    }

    // Serves one accepted connection. On TLS the negotiated protocol picks HTTP/1.1 or HTTP/2, and
    // the TLS connection takes the place of the raw one for everything after it. In clear text
    // nothing is negotiated, so the wire kind given to the Peer decides.
    static Task<void> serve(net::ConnPtr c, ServerHandlerPtr h, std::shared_ptr<stdtls::Config> tls, Wire w,
                            std::shared_ptr<std::atomic<int>> n) {
        n->fetch_add(1);
        bool h2 = w == Wire::H2C;
        if (tls) {
            auto t = stdtls::Server(c, tls);
            if (co_await t->Handshake()) co_return;
            h2 = t->State().NegotiatedProtocol == "h2";
            c = t;
        }
        if (!h2) {
            ExchangeHandler fn = [h](std::shared_ptr<ServerExchange> x) {
                return h->ServeHTTP(std::move(x));
            };
            co_await ServeHTTP1(c, std::move(fn));
            co_return;
        }
        // One context serves all HTTP/2 streams of the connection. ServeConn returns when the
        // connection is over, and cancelling then ends Done for exchanges that are still waiting
        // for their client to leave.
        auto [done, cancel] = runtime::WithCancel(runtime::Context::Background());
        http2::Handler fn = [h, done = done](http2::StreamPtr s) { return serveH2(h, done, std::move(s)); };
        (void)co_await http2::ServeConn(c, std::move(fn));
        cancel();
    }

    // Builds a maker for this server's port. The ALPN list picks the transport, and the QUIC
    // dialer can be null because no caller passes ["h3"] here. The port is copied, so the maker
    // holds no pointer to the Peer, but the Peer must still be running when a connection is
    // dialled.
    TransportMaker maker(std::vector<std::string> alpn) {
        uint16_t port = server->Port();
        DialRawFunc dial = [port](runtime::ContextPtr ctx) {
            return net::DialTCP(ctx, tests::Loopback(port));
        };
        bool tls = wire == Wire::H2TLS;
        WrapTLSFunc wrap = [tls](runtime::ContextPtr ctx, net::ConnPtr c, bool h2) {
            return wrapTLS(tls, ctx, c, h2);
        };
        return [=] { return NewTransport(dial, wrap, nullptr, alpn, std::chrono::seconds(0)); };
    }

    // Client side of the wire. In clear text it hands the connection back unchanged, which also
    // makes it the plain wrapper for other tests. With TLS it offers exactly one protocol, chosen
    // by h2, and does not verify the certificate, so the test's own certificate need not be
    // trusted.
    static Task<Result<net::ConnPtr>> wrapTLS(bool tls, runtime::ContextPtr ctx, net::ConnPtr c, bool h2) {
        if (!tls) co_return c;
        auto cfg = std::make_shared<stdtls::Config>();
        cfg->ServerName = "x.test";
        cfg->InsecureSkipVerify = true;
        cfg->NextProtos = h2 ? std::vector<std::string>{"h2"} : std::vector<std::string>{"http/1.1"};
        auto t = stdtls::Client(c, cfg);
        if (Error err = co_await t->Handshake(ctx)) co_return err;
        co_return net::ConnPtr(t);
    }
};

// Sends the body and returns what comes back. The writer runs as its own task because the peer
// echoes while it is still receiving: writing everything before the first read could fill the
// buffers both ways and stall each side. Reading stops at the body's length, so the connection
// stays open for the caller.
Task<std::string> roundTrip(net::ConnPtr c, std::string body) {
    runtime::Spawn([](net::ConnPtr c, std::string body) -> Task<void> {
        // Several writes, so that packets and chunks are really cut.
        for (size_t off = 0; off < body.size(); off += 65536) {
            // The piece is kept in a local because bytesOf only refers to it, and it has to exist
            // until the suspended write is done.
            std::string part = body.substr(off, 65536);
            EXPECT_FALSE((co_await c->Write(bytesOf(part))).err);
        }
    }(c, body));
    std::string got;
    std::vector<uint8_t> b(50000);
    while (got.size() < body.size()) {
        net::IoResult r = co_await c->Read(b);
        got.append(reinterpret_cast<char*>(b.data()), r.n);
        if (r.err) {
            ADD_FAILURE() << r.err.Message();
            break;
        }
    }
    co_return got;
}

// Runs each of the three modes over each of the three wires, with client and server sharing one
// Config. The empty ALPN list on the TLS wire still means HTTP/2.
TEST(XHTTPClientServer, EveryModeOnEveryWire) {
    struct WireCase {
        Wire wire;
        std::vector<std::string> alpn;
        const char* name;
    } wires[] = {
        {Wire::HTTP1, {"http/1.1"}, "HTTP/1.1"},
        {Wire::H2C, {"h2"}, "h2c"},
        {Wire::H2TLS, {}, "h2 over TLS"},
    };
    for (const WireCase& w : wires) {
        for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
            Config cfg;
            cfg.Path = "/xhttp";
            cfg.Host = "x.test";
            cfg.Mode = mode;
            // Bodies of about 300000 bytes do not fit into one post of 100000, so packet-up has to
            // split and renumber them. The interval of 1 ms keeps the pauses between posts short.
            cfg.ScMaxEachPostBytes = "100000";
            cfg.ScMinPostsIntervalMs = "1";
            Peer peer(w.wire, cfg);
            auto client = NewClient(cfg, peer.maker(w.alpn), nullptr, false);
            ASSERT_TRUE(client) << client.Err().Message();
            RunSync([&]() -> Task<void> {
                constexpr int kConns = 3;
                int done = 0;
                runtime::Signal all;
                for (int i = 0; i < kConns; ++i) {
                    Result<net::ConnPtr> c = co_await (*client)->Dial(runtime::Context::Background());
                    EXPECT_TRUE(c) << w.name << " " << mode << ": " << c.Err().Message();
                    if (!c) co_return;
                    // The connections run at the same time, and each has a length of its own:
                    // 300000, 300007 and 300014. The last task to finish fires the signal.
                    runtime::Spawn([](net::ConnPtr c, size_t n, std::string what, int* done,
                                      runtime::Signal all) -> Task<void> {
                        const std::string body = tests::PatternBody(n);
                        std::string back = co_await roundTrip(c, body);
                        EXPECT_TRUE(back == body) << what << ": " << back.size() << " of " << n;
                        (void)c->Close();
                        if (++*done == kConns) all.Fire();
                    }(*c, 300000 + size_t(i) * 7, std::string(w.name) + " " + mode, &done, all));
                }
                // The tasks hold a pointer to the local counter, so this coroutine must not return
                // before the last of them is done.
                co_await all.Wait();
            });
            EXPECT_FALSE((*client)->Close());
        }
    }
}

// Gives the same small body with any status, so the client's verdict depends on the status alone.
Task<void> answerWith(int status, std::shared_ptr<ServerExchange> x) {
    Header h;
    h.Set("Content-Length", "2");
    (void)x->WriteHeader(status, h);
    (void)co_await x->Write(bytesOf(std::string("ok")));
}

TEST(XHTTPClientServer, BadAnswersFailClearly) {
    // A server that answers every request with one status.
    for (auto [status, mode, want] : std::vector<std::tuple<int, std::string, std::string>>{
             {206, "stream-one", ""},
             {201, "stream-up", "xhttp stream-up download bad status: 201 Created"},
             {204, "packet-up", "xhttp packet-up download bad status: 204 No Content"}}) {
        // The status is copied into the handler, since connections are served in tasks separate
        // from the loop that set it up.
        tests::LoopbackServer server([status = status](net::ConnPtr c, tests::LoopbackServer&) {
            return ServeHTTP1(c,
                              [status](std::shared_ptr<ServerExchange> x) { return answerWith(status, x); });
        });
        Config cfg;
        cfg.Mode = mode;
        uint16_t port = server.Port();
        auto maker = [port] {
            return NewTransport(
                DialRawFunc(
                    [port](runtime::ContextPtr ctx) { return net::DialTCP(ctx, tests::Loopback(port)); }),
                [](runtime::ContextPtr ctx, net::ConnPtr c, bool) {
                    return Peer::wrapTLS(false, ctx, c, false);
                },
                nullptr, {"http/1.1"}, std::chrono::seconds(0));
        };
        auto client = *NewClient(cfg, maker, nullptr, false);
        RunSync([&]() -> Task<void> {
            // Dial succeeds even for a status that will be refused, because the answer's head is
            // not awaited there. The error comes out of the first Read. For the stream-one row 206
            // is good enough and the body "ok" is delivered, while the two download modes refuse
            // 201 and 204.
            Result<net::ConnPtr> c = co_await client->Dial(nullptr);
            EXPECT_TRUE(c);
            if (!c) co_return;
            std::array<uint8_t, 8> b;
            net::IoResult r = co_await (*c)->Read(b);
            if (want.empty()) {
                EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), r.n), "ok") << r.err.Message();
            } else {
                EXPECT_EQ(r.err.Message(), want);
            }
            (void)(*c)->Close();
        });
    }
    // ALPN h3 dials QUIC with the transport's settings; the dial's failure is the dial's.
    Config cfg;
    cfg.Mode = "stream-one";
    // Records the QUIC settings that the transport passes to its dialer, so they can be checked
    // although no connection is ever made.
    auto seen = std::make_shared<std::pair<int64_t, std::chrono::nanoseconds>>();
    DialQUICFunc refuse = [seen](runtime::ContextPtr, const quic::Config& q) -> Task<Result<quic::ConnectionPtr>> {
        *seen = {q.maxIncomingStreams, q.maxIdleTimeout};
        co_return errors::New("xhttp HTTP/3 requires TLS");
    };
    auto client = *NewClient(
        cfg, [refuse] { return NewTransport(nullptr, nullptr, refuse, {"h3"}, std::chrono::seconds(0)); },
        nullptr, false);
    // Here the failure does come from Dial itself: opening a request needs a connection first, and
    // the dialer's own message must reach the caller unchanged.
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> c = co_await client->Dial(nullptr);
        EXPECT_FALSE(c);
        if (!c) {
            EXPECT_EQ(c.Err().Message(), "xhttp HTTP/3 requires TLS");
        }
    });
    EXPECT_EQ(seen->first, 0) << "no incoming streams";
    EXPECT_EQ(seen->second, std::chrono::seconds(300));
}

// HTTP/1.1 in clear text to a loopback port.
TransportMaker plainHTTP1To(uint16_t port) {
    return [port] {
        DialRawFunc dial = [port](runtime::ContextPtr ctx) { return net::DialTCP(ctx, tests::Loopback(port)); };
        WrapTLSFunc plain = [](runtime::ContextPtr ctx, net::ConnPtr conn, bool h2) {
            return Peer::wrapTLS(false, ctx, conn, h2);
        };
        return NewTransport(dial, plain, nullptr, {"http/1.1"}, std::chrono::seconds(0));
    };
}

// What a packet-up server of the test's own saw: each POST's path and body size.
struct PacketLog {
    std::mutex mu;
    std::vector<std::pair<std::string, size_t>> posts;  // guarded by mu
    // Set before the server starts, because packetPeer reads it without taking the lock.
    int postStatus = 200;
};

// A GET gets its head at once and is then kept open until the client leaves, with five minutes as
// the upper bound; returning early would end the client's download. A POST is read to its end,
// logged and answered, in that order, so a packet the client sees answered is already in the log.
Task<void> packetPeer(std::shared_ptr<PacketLog> log, std::shared_ptr<ServerExchange> x) {
    Header h;
    if (x->Req().Method == "GET") {
        (void)x->WriteHeader(200, h);
        (void)co_await runtime::Sleep(x->Done(), std::chrono::minutes(5));
        co_return;
    }
    std::string body;
    uint8_t b[4096];
    for (;;) {
        net::IoResult r = co_await x->ReadBody(b);
        body.append(reinterpret_cast<char*>(b), r.n);
        if (r.err) break;
    }
    {
        std::lock_guard lock(log->mu);
        log->posts.emplace_back(x->Req().Path, body.size());
    }
    h.Set("Content-Length", "0");
    (void)x->WriteHeader(log->postStatus, h);
}

// packet-up cuts writes at the packet limit and numbers the packets from 0; an answer to a packet
// other than 200 breaks the writer with "xhttp packet-up bad status: %s".
TEST(XHTTPClientServer, PacketsAndTheirAnswers) {
    // Both rows write ten bytes. A limit of 100 leaves them as one packet, while a limit of 4 cuts
    // them into 4, 4 and 2.
    struct Case {
        const char* limit;
        size_t write;
        std::vector<size_t> sizes;
    } cases[] = {{"100", 10, {10}}, {"4", 10, {4, 4, 2}}};
    for (const Case& c : cases) {
        auto log = std::make_shared<PacketLog>();
        tests::LoopbackServer server([log](net::ConnPtr conn, tests::LoopbackServer&) {
            return ServeHTTP1(conn, [log](std::shared_ptr<ServerExchange> x) { return packetPeer(log, x); });
        });
        Config cfg;
        cfg.Mode = "packet-up";
        cfg.Path = "/p";
        cfg.ScMaxEachPostBytes = c.limit;
        cfg.ScMinPostsIntervalMs = "1";
        uint16_t port = server.Port();
        auto client = *NewClient(cfg, plainHTTP1To(port), nullptr, false);
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> conn = co_await client->Dial(nullptr);
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (!conn) co_return;
            const std::string data(c.write, 'd');
            EXPECT_FALSE((co_await (*conn)->Write(bytesOf(data))).err);
            // The posts may arrive after Write has returned, so the log is polled. The inner block
            // drops the lock before the sleep; keeping it across the suspension would block
            // packetPeer from adding the entry being waited for.
            for (;;) {
                {
                    std::lock_guard lock(log->mu);
                    if (log->posts.size() >= c.sizes.size()) break;
                }
                co_await runtime::Sleep(std::chrono::milliseconds(2));
            }
            std::lock_guard lock(log->mu);
            EXPECT_EQ(log->posts.size(), c.sizes.size()) << c.limit;
            // Goes up to the shorter of the two lists, so a wrong count is reported by the check
            // above and does not become an access past the end.
            for (size_t i = 0; i < std::min(c.sizes.size(), log->posts.size()); ++i) {
                EXPECT_TRUE(log->posts[i].first.ends_with("/" + std::to_string(i))) << log->posts[i].first;
                EXPECT_EQ(log->posts[i].second, c.sizes[i]) << c.limit << " packet " << i;
            }
            (void)(*conn)->Close();
        });
        EXPECT_FALSE(client->Close());
    }

    auto log = std::make_shared<PacketLog>();
    log->postStatus = 204;
    tests::LoopbackServer server([log](net::ConnPtr conn, tests::LoopbackServer&) {
        return ServeHTTP1(conn, [log](std::shared_ptr<ServerExchange> x) { return packetPeer(log, x); });
    });
    Config cfg;
    cfg.Mode = "packet-up";
    cfg.ScMinPostsIntervalMs = "1";
    uint16_t port = server.Port();
    auto client = *NewClient(cfg, plainHTTP1To(port), nullptr, false);
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> conn = co_await client->Dial(nullptr);
        EXPECT_TRUE(conn) << conn.Err().Message();
        if (!conn) co_return;
        const std::string data = "x";
        net::IoResult w;
        // A write can succeed before the answer to its packet is known, so the bad status shows up
        // on some later write. The loop keeps sending one byte until then, for at most 12000
        // rounds of 5 ms, which is about a minute.
        for (int i = 0; i < 12000 && !w.err; ++i) {
            w = co_await (*conn)->Write(bytesOf(data));
            if (!w.err) co_await runtime::Sleep(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(w.err.Message(), "xhttp packet-up bad status: 204 No Content");
        (void)(*conn)->Close();
    });
    EXPECT_FALSE(client->Close());
}

// nginx in front of our server: packet-up and stream-up through proxy_pass with buffering off both
// ways, stream-one through grpc_pass to the cleartext HTTP/2 server (the reason the client marks it
// "application/grpc"); nginx's access log shows what our client's requests look like.
TEST(XHTTPClientServer, BehindNginx) {
    Config cfg;
    cfg.Path = "/xhttp";
    cfg.Host = "x.test";
    cfg.ScMinPostsIntervalMs = "1";
    // The Config leaves the mode empty, so one server serves clients of different modes. Two
    // servers are needed because proxy_pass speaks HTTP/1.1 to its backend and grpc_pass speaks
    // HTTP/2.
    Peer h1(Wire::HTTP1, cfg), h2c(Wire::H2C, cfg);
    tests::support::TempDir root;
    // The text goes through fmt first, which turns doubled braces into single ones. The listen
    // line therefore still holds {port} when it reaches Nginx::Start, and only the backend's port
    // is filled in here.
    const std::string http = fmt::format(
        "  log_format test '$request_method $uri|$http_referer|$http_sec_ch_ua|$http_sec_ch_ua_mobile|"
        "$http_sec_ch_ua_platform|$http_dnt|$http_sec_fetch_mode|$http_sec_fetch_dest|$http_sec_fetch_site|"
        "$http_priority|$http_accept|$http_user_agent';\n"
        "  server {{\n    listen 127.0.0.1:{{port}} http2;\n"
        "    location /xhttp/ {{ grpc_pass grpc://127.0.0.1:{}; grpc_set_header Host $host; }}\n  }}\n",
        h2c.server->Port());
    const std::string server = fmt::format(
        "    location /xhttp/ {{ proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1;"
        " proxy_buffering off; proxy_request_buffering off; proxy_set_header Host $host; }}\n",
        h1.server->Port());
    auto nginx = tests::support::Nginx::Start(root.Path(), http, server);
    if (!nginx) GTEST_SKIP() << nginx.Err().Message();
    // Unlike Peer::maker, this dials a port given by the caller, so that the client talks to nginx
    // and reaches the servers only through it.
    auto makerTo = [](uint16_t port, std::vector<std::string> alpn) -> TransportMaker {
        DialRawFunc dial = [port](runtime::ContextPtr ctx) {
            return net::DialTCP(ctx, tests::Loopback(port));
        };
        WrapTLSFunc wrap = [](runtime::ContextPtr ctx, net::ConnPtr c, bool h2) {
            return Peer::wrapTLS(false, ctx, c, h2);
        };
        return [=] { return NewTransport(dial, wrap, nullptr, alpn, std::chrono::seconds(0)); };
    };
    struct Case {
        const char* mode;
        uint16_t port;
        std::vector<std::string> alpn;
        std::string agent;
    } cases[] = {
        {"packet-up", (*nginx)->Port(), {"http/1.1"}, ""},
        {"stream-up", (*nginx)->Port(), {"http/1.1"}, ""},
        {"stream-one", (*nginx)->Port2(), {"h2"}, ""},
        {"stream-up", (*nginx)->Port(), {"http/1.1"}, "firefox"},
        {"stream-up", (*nginx)->Port(), {"http/1.1"}, "my agent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.agent);
        // Only the client's copy gets a mode. An agent given as a configured header also chooses
        // the browser profile, which is what the last two rows are for.
        Config mode = cfg;
        mode.Mode = c.mode;
        if (!c.agent.empty()) mode.Headers = {{"User-Agent", c.agent}};
        auto client = *NewClient(mode, makerTo(c.port, c.alpn), nullptr, false);
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> conn = co_await client->Dial(runtime::Context::Background());
            EXPECT_TRUE(conn) << conn.Err().Message();
            if (!conn) co_return;
            const std::string body = tests::PatternBody(200000);
            EXPECT_TRUE(co_await roundTrip(*conn, body) == body);
            (void)(*conn)->Close();
        });
        EXPECT_FALSE(client->Close());
    }
    // The download, the upload and packets 0, 1, 2 ... under the session id.
    std::string log;
    // The groups are the method, the session id, the packet number if there is one, the padding
    // and the Sec-CH-UA value. In its log nginx writes a double quote as \x22, hence the escaped
    // form around Windows.
    const std::regex line(
        "(GET|POST) /xhttp/([0-9a-f]{32})(/[0-9]+)?\\|https://x\\.test/xhttp/\\?x_padding=(X+)\\|"
        "([^|]*)\\|\\?0\\|\\\\x22Windows\\\\x22\\|1\\|cors\\|empty\\|same-origin\\|u=1, "
        "i\\|\\*/\\*\\|.*Chrome/.*");
    // Firefox's profile: its own priority, still a fetch; any other agent text: no browser headers.
    const std::regex firefox("(GET|POST) /xhttp/[0-9a-f]{32}\\|[^|]+\\|-\\|-\\|-\\|1\\|cors\\|empty\\|same-origin\\|u=4\\|"
                             "\\*/\\*\\|Mozilla/5\\.0 .*Firefox/.*");
    // A dash is what nginx logs for a header that was not sent, so the row of dashes is the proof
    // that no browser header was added.
    const std::regex own("(GET|POST) /xhttp/[0-9a-f]{32}\\|[^|]+\\|-\\|-\\|-\\|-\\|-\\|-\\|-\\|-\\|-\\|my agent");
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    // The logs of the stream-one request and both requests of each of the two agents.
    for (;;) {
        // A request is logged when it ends, which can be after the client has closed, so the log
        // is read again until the last expected entries are there.
        log = (*nginx)->AccessLog();
        if (log.find("POST /xhttp/|") != std::string::npos && count(log, "Firefox/") >= 2 &&
            count(log, "|my agent") >= 2)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::istringstream lines(log);
    int packets = 0, matched = 0, firefoxes = 0, owns = 0;
    for (std::string l; std::getline(lines, l);) {
        // A stream-one request goes to the bare path with no session id, so the pattern for the
        // other modes cannot match it.
        if (l.starts_with("POST /xhttp/|")) continue;  // stream-one names no session
        if (l.find("Firefox/") != std::string::npos) {
            EXPECT_TRUE(std::regex_match(l, firefox)) << l;
            ++firefoxes;
            continue;
        }
        if (l.ends_with("|my agent")) {
            EXPECT_TRUE(std::regex_match(l, own)) << l;
            ++owns;
            continue;
        }
        std::smatch m;
        // The entries of the two special agents were taken out above, so each one left has to
        // carry the full Chrome profile.
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        ++matched;
        EXPECT_TRUE(m[4].length() >= 100 && m[4].length() <= 1000) << l;
        EXPECT_NE(m[5].str().find("Chromium"), std::string::npos) << l;
        EXPECT_NE(m[5].str().find("Google Chrome"), std::string::npos) << l;
        if (m[3].matched) ++packets;
    }
    // The least that can appear is four: a GET and one packet from packet-up, a GET and a POST
    // from stream-up. The number of packets depends on how the writes were gathered, so it has
    // only a lower bound. Each special agent ran one stream-up connection, which is exactly one
    // GET and one POST.
    EXPECT_GE(matched, 4);
    EXPECT_GE(packets, 1);
    EXPECT_EQ(firefoxes, 2) << log;
    EXPECT_EQ(owns, 2) << log;
    EXPECT_NE(log.find("/0|"), std::string::npos) << log;
}

// caddy in front over HTTP/3: our client's requests go on one QUIC connection to caddy, which
// passes them to our server over HTTP/1.1 without buffering. Only packet-up: caddy 2.6's HTTP/3
// server takes a request without Content-Length for one without a body and forwards stream-up's
// upload as "Content-Length: 0" (the streamed bodies themselves are shown in common/http3's tests).
TEST(XHTTPClientServer, BehindCaddyOverHTTP3) {
    Config cfg;
    cfg.Path = "/xhttp";
    cfg.Host = "x.test";
    cfg.ScMinPostsIntervalMs = "1";
    Peer h1(Wire::HTTP1, cfg);
    tests::support::TestPki pki = *tests::support::MakeTestPki("ec", {"DNS:x.test"});
    // The doubled braces again become single ones through fmt. A flush interval of -1 makes caddy
    // pass on each piece of the answer at once; a held-back download would leave the echo waiting.
    auto caddy = tests::support::Caddy::Start(
        "x.test", pki.certPem, pki.keyPem,
        fmt::format("  reverse_proxy /xhttp/* 127.0.0.1:{} {{\n    flush_interval -1\n  }}", h1.server->Port()));
    if (!caddy) GTEST_SKIP() << caddy.Err().Message();
    const uint16_t port = (*caddy)->Port();
    auto dials = std::make_shared<std::atomic<int>>(0);
    // Each call binds a fresh local UDP port and is counted. The server's certificate is checked
    // against the test's own authority, unlike the TLS wire of Peer, and the transport's QUIC
    // settings are passed through untouched.
    DialQUICFunc dial = [port, ca = pki.caPem, dials](runtime::ContextPtr ctx,
                                                      const quic::Config& q) -> Task<Result<quic::ConnectionPtr>> {
        ++*dials;
        Result<net::PacketConnPtr> pc = net::ListenConfig{}.ListenPacket("udp", "127.0.0.1:0");
        if (!pc) co_return pc.Err();
        quic::TlsConfig tls;
        tls.serverName = "x.test";
        tls.caPem = ca;
        tls.alpn = {"h3"};
        co_return co_await quic::Dial(ctx, *pc, net::UDPAddr(tests::Loopback(port)), tls, q);
    };
    {
        Config m = cfg;
        m.Mode = "packet-up";
        auto client = *NewClient(
            m, [dial] { return NewTransport(nullptr, nullptr, dial, {"h3"}, std::chrono::seconds(0)); }, nullptr,
            false);
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> conn = co_await client->Dial(runtime::Context::Background());
            EXPECT_TRUE(conn) << conn.Err().Message() << (*caddy)->Log();
            if (!conn) co_return;
            const std::string body = tests::PatternBody(300000);
            EXPECT_TRUE(co_await roundTrip(*conn, body) == body) << (*caddy)->Log();
            (void)(*conn)->Close();
        });
        EXPECT_EQ(dials->load(), 1) << "uploads and the download share the QUIC connection";
        EXPECT_FALSE(client->Close());
    }
}

// curl as a raw client: the server's answers to what no XHTTP client sends.
TEST(XHTTPServer, RawRequests) {
    Config cfg;
    cfg.Path = "/xhttp";
    cfg.Host = "x.test";
    cfg.ScMaxEachPostBytes = "1000";
    // With "auto" the server also looks for payload in numbered headers and cookies. The key is
    // left empty, so the first header is named "-0", which is the name the row with the broken
    // payload uses.
    cfg.UplinkDataPlacement = "auto";
    // Lets the test decide when a session without a download expires. The limits refer to it, so
    // it is declared before the Peer and outlives it.
    runtime::Event expire;
    ServerLimits limits;
    limits.SessionExpiry = [&expire]() -> Task<void> { (void)co_await expire.Wait(); };
    Peer peer(Wire::HTTP1, cfg, limits);
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.server->Port());
    const std::string pad = "Referer: https://x.test/xhttp/?x_padding=" + std::string(200, 'X');
    // Most rows carry valid padding, so that the answer comes from the one thing that is wrong.
    // OPTIONS is answered 200 without padding, while a POST without it gets 400. The size limit is
    // inclusive: 1000 bytes are taken and 1001 give 413.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string wantStatus, wantBody;
    } cases[] = {
        {"wrong host", {"-H", "Host: y.test", "-H", pad, base + "/xhttp/s1"}, "404", "404 page not found\n"},
        {"wrong path", {"-H", "Host: x.test", "-H", pad, base + "/other/s1"}, "404", "404 page not found\n"},
        {"GET without session",
         {"-H", "Host: X.TEST:443", "-H", pad, base + "/xhttp/"},
         "404",
         "404 page not found\n"},
        {"GET with a seq",
         {"-H", "Host: x.test", "-H", pad, base + "/xhttp/s1/0"},
         "404",
         "404 page not found\n"},
        {"OPTIONS", {"-X", "OPTIONS", "-H", "Host: x.test", base + "/xhttp/s2"}, "200", ""},
        {"no padding",
         {"-H", "Host: x.test", "--data-binary", "a", base + "/xhttp/s1/0"},
         "400",
         "invalid xpadding\n"},
        {"the limit",
         {"-H", "Host: x.test", "-H", pad, "--data-binary", std::string(1000, 'a'), base + "/xhttp/s3/0"},
         "200",
         ""},
        {"one more",
         {"-H", "Host: x.test", "-H", pad, "--data-binary", std::string(1001, 'a'), base + "/xhttp/s3/1"},
         "413",
         "body too large\n"},
        {"seq x",
         {"-H", "Host: x.test", "-H", pad, "--data-binary", "a", base + "/xhttp/s3/x"},
         "400",
         "invalid xhttp seq\n"},
        {"broken header payload",
         {"-H", "Host: x.test", "-H", pad, "-H", "-0: ***", "--data-binary", "a", base + "/xhttp/s3/2"},
         "400",
         "invalid base64 in header's payload\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tests::ProgramResult r = tests::RunProgram(args, std::chrono::seconds(60));
        ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        // curl prints the body, then a line feed and the status. Splitting at the last line feed
        // keeps the one that belongs to the error text inside the body.
        const size_t nl = r.out.rfind('\n');
        EXPECT_EQ(r.out.substr(nl + 1), c.wantStatus) << c.name;
        EXPECT_EQ(r.out.substr(0, nl), c.wantBody) << c.name;
    }
    // 31 packets after a gap fill a queue; the next push waits until the session, which has no
    // download, expires, and is then answered 500.
    for (int i = 1; i <= 31; ++i) {
        // Packet 0 is never sent, so none of these can be read, and 31 is what the default queue
        // holds. They are still answered, because a push ends when its packet is stored.
        tests::ProgramResult f =
            tests::RunProgram({"/usr/bin/curl", "-s", "-H", "Host: x.test", "-H", pad, "--data-binary", "a",
                               base + "/xhttp/s4/" + std::to_string(i)},
                              std::chrono::seconds(60));
        ASSERT_EQ(f.exitCode, 0);
    }
    tests::ProgramResult waited;
    // The next push gets no answer until the session ends, so curl runs on a thread of its own.
    // The test waits for the handler to count that push before it fires the expiry; firing earlier
    // could end the session before the push had reached the queue.
    std::thread pusher([&] {
        waited = tests::RunProgram({"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-H",
                                    "Host: x.test", "-H", pad, "--data-binary", "a", base + "/xhttp/s4/40"},
                                   std::chrono::seconds(120));
    });
    while (peer.handler->WaitingPushes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    expire.Fire();
    pusher.join();
    // The error text brings its own line feed, and curl's format adds another before the status.
    EXPECT_EQ(waited.out, "io: read/write on closed pipe\n\n500");
    while (peer.handler->Sessions() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    // OPTIONS made no session, and the answers carry the cross-origin headers and the padding.
    tests::ProgramResult head =
        tests::RunProgram({"/usr/bin/curl", "-s", "-D", "-", "-o", "/dev/null", "-X", "OPTIONS", "-H",
                           "Host: x.test", "-H", "Origin: https://o.test", base + "/xhttp/s9"},
                          std::chrono::seconds(60));
    EXPECT_NE(head.out.find("Access-Control-Allow-Origin: https://o.test"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("Access-Control-Allow-Methods: *"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("X-Padding: XXXXXXXXXX"), std::string::npos) << head.out;

    // A packet-up server has no streamed uploads: a session's POST without a sequence number is
    // answered as an unknown path.
    Config packets = cfg;
    // The mode is set on the server this time. With an empty mode the same request, a session
    // without a number, would be taken as a streamed upload.
    packets.Mode = "packet-up";
    Peer packetPeer(Wire::HTTP1, packets);
    tests::ProgramResult noSeq = tests::RunProgram(
        {"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-H", "Host: x.test", "-H", pad, "--data-binary",
         "a", "http://127.0.0.1:" + std::to_string(packetPeer.server->Port()) + "/xhttp/s11"},
        std::chrono::seconds(60));
    EXPECT_EQ(noSeq.out, "404 page not found\n\n404");

    // A download's answer: unbuffered, uncached, padded, as server-sent events unless no-sse-header
    // (curl gives up on the open stream after a second).
    for (bool noSSE : {false, true}) {
        Config c = cfg;
        c.NoSSEHeader = noSSE;
        Peer p(Wire::HTTP1, c);
        // The download stays open, so curl is stopped by its limit of one second and ends with an
        // error. Only the headers it received are checked, not its exit code.
        tests::ProgramResult down = tests::RunProgram(
            {"/usr/bin/curl", "-s", "-D", "-", "-o", "/dev/null", "-m", "1", "-H", "Host: x.test", "-H", pad,
             "http://127.0.0.1:" + std::to_string(p.server->Port()) + "/xhttp/s10"},
            std::chrono::seconds(60));
        EXPECT_NE(down.out.find("HTTP/1.1 200"), std::string::npos) << down.out;
        EXPECT_NE(down.out.find("X-Accel-Buffering: no\r\n"), std::string::npos) << down.out;
        EXPECT_NE(down.out.find("Cache-Control: no-store\r\n"), std::string::npos) << down.out;
        EXPECT_NE(down.out.find("X-Padding: XXXXXXXXXX"), std::string::npos) << down.out;
        // Compares two truths: the event-stream type has to be there exactly when the option is
        // off.
        EXPECT_EQ(down.out.find("Content-Type: text/event-stream\r\n") != std::string::npos, !noSSE) << down.out;
    }
}

// curl as a raw client of HTTP/1.1 answers whose handler watches for the client's end: the
// connection serves the next request (sent at once, so its first byte arrives during the watch),
// and a client that gives up ends the watch.
TEST(XHTTPServer, AWatchedAnswerKeepsItsConnection) {
    runtime::Event gone;
    tests::LoopbackServer server([&gone](net::ConnPtr c, tests::LoopbackServer&) {
        return ServeHTTP1(c, [&gone](std::shared_ptr<ServerExchange> x) -> Task<void> {
            uint8_t b[64];
            for (;;) {
                net::IoResult r = co_await x->ReadBody(b);
                if (r.err) break;
            }
            // Done is asked for after the body has been read to its end, so the next bytes on this
            // connection belong to the next request. Watching for the client's end must not
            // swallow them.
            runtime::ContextPtr done = x->Done();
            (void)x->WriteHeader(200, Header{});
            if (x->Req().Path == "/wait") {
                (void)co_await runtime::WaitDone(done);
                gone.Fire();
                co_return;
            }
            (void)co_await x->Write(bytesOf(x->Req().Path));
        });
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    // The body option applies to all three URLs, so curl sends three POSTs. The format prints how
    // many new connections each needed: one for the first and none for the others, which shows
    // that the watch left the connection usable.
    tests::ProgramResult r = tests::RunProgram({"/usr/bin/curl", "-s", "-w", " %{num_connects}\n", base + "/a",
                                                base + "/b", "--data-binary", "x", base + "/c"},
                                               std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "/a 1\n/b 0\n/c 0\n");
    EXPECT_EQ(server.Accepted(), 1);
    tests::ProgramResult w =
        tests::RunProgram({"/usr/bin/curl", "-s", "-m", "1", base + "/wait"}, std::chrono::seconds(60));
    EXPECT_EQ(w.exitCode, 28);  // curl's own time limit
    // Returns only if Done ended after curl had given up and closed its side.
    RunSync([&]() -> Task<void> { (void)co_await gone.Wait(); });
}

// curl as a raw client: while one streamed upload holds a session, a second one is refused 409.
TEST(XHTTPServer, SecondStreamedUploadConflicts) {
    Config cfg;
    cfg.Path = "/xhttp";
    runtime::Event expire;
    ServerLimits limits;
    limits.SessionExpiry = [&expire]() -> Task<void> { (void)co_await expire.Wait(); };
    Peer peer(Wire::HTTP1, cfg, limits);
    const uint16_t port = peer.server->Port();
    const std::string pad = "Referer: https://x.test/xhttp/?x_padding=" + std::string(200, 'X');
    // The first upload, chunked and left open; its answer's head comes once the server holds it as
    // the session's reader.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The body is one chunk of three bytes without the final empty chunk, so the upload stays open
    // and keeps its place in the session. A plain socket is used because curl would finish the
    // body it was given.
    const std::string request = "POST /xhttp/s1 HTTP/1.1\r\nHost: x.test\r\n" + pad +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
    std::string head;
    char b[512];
    // Reads until the blank line that ends the head. Sending the second upload earlier could let
    // it become the session's reader first.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        ASSERT_GT(n, 0) << head;
        head.append(b, size_t(n));
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    tests::ProgramResult second = tests::RunProgram(
        {"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-H", pad, "--data-binary", "a",
         "http://127.0.0.1:" + std::to_string(port) + "/xhttp/s1"},
        std::chrono::seconds(60));
    EXPECT_EQ(second.out, "uploadQueue.reader already exists\n\n409");
    ::close(fd);
    expire.Fire();
}

// Past the live sessions and the bytes all upload queues may hold, the server answers 503.
TEST(XHTTPServer, SessionAndQueueCaps) {
    Config cfg;
    cfg.Path = "/xhttp";
    runtime::Event never;
    ServerLimits limits;
    // Small caps that a few posts can reach: two sessions, and 1500 bytes over all queues
    // together.
    limits.MaxSessions = 2;
    limits.MaxHeldBytes = 1500;
    limits.SessionExpiry = [&never]() -> Task<void> { (void)co_await never.Wait(); };
    Peer peer(Wire::HTTP1, cfg, limits);
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.server->Port()) + "/xhttp/";
    const std::string pad = "Referer: https://x.test/xhttp/?x_padding=" + std::string(200, 'X');
    auto post = [&](const std::string& path, size_t n) {
        tests::ProgramResult r =
            tests::RunProgram({"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-H", pad,
                               "--data-binary", std::string(n, 'a'), base + path},
                              std::chrono::seconds(60));
        return r.out;
    };
    EXPECT_EQ(post("sa/0", 1), "\n200");
    EXPECT_EQ(post("sb/0", 1), "\n200");
    EXPECT_EQ(post("sc/0", 1), "too many sessions\n\n503") << "a third session";
    EXPECT_EQ(peer.handler->Sessions(), 2u);
    // Nothing reads the queues: their bytes stay held.
    EXPECT_EQ(post("sa/1", 1000), "\n200");
    EXPECT_EQ(post("sb/1", 1000), "xhttp: upload queues are full\n\n503");
    // Releases the tasks that wait for the expiry, so the sessions can end before the test does.
    never.Fire();
}

// Sessions that no inner server has answered are capped per source address: another address
// still opens its own, and an answered session counts no more. A refused client logs the
// server's reason.
TEST(XHTTPServer, UnansweredSessionsAreCappedPerSource) {
    tests::support::LogLines logs;
    Config cfg;
    cfg.Path = "/xhttp";
    cfg.ScMinPostsIntervalMs = "1";
    runtime::Event never;
    ServerLimits limits;
    limits.MaxUnansweredPerSource = 2;
    limits.SessionExpiry = [&never]() -> Task<void> { (void)co_await never.Wait(); };
    Peer peer(Wire::HTTP1, cfg, limits);
    auto clientIn = [&](const char* mode) {
        Config c = cfg;
        c.Mode = mode;
        return NewClient(c, peer.maker({"http/1.1"}), nullptr, false);
    };
    auto packets = clientIn("packet-up");
    ASSERT_TRUE(packets) << packets.Err().Message();
    std::vector<net::ConnPtr> held;
    RunSync([&]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            Result<net::ConnPtr> c = co_await (*packets)->Dial(runtime::Context::Background());
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            // The echo is an answer from the inner server, so the session no longer counts as
            // unanswered. That is how three connections fit under a cap of two. They are kept open
            // to show that live but answered sessions do not use up the address's share.
            EXPECT_EQ(co_await roundTrip(*c, "hello"), "hello") << "connection " << i;
            held.push_back(*c);
        }
    });
    EXPECT_EQ(peer.handler->Sessions(), 3u);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.server->Port()) + "/xhttp/";
    const std::string pad = "Referer: https://x.test/xhttp/?x_padding=" + std::string(200, 'X');
    auto post = [&](const char* source, const std::string& path) {
        // Binding curl to another loopback address makes it a different source for the server,
        // although both run on one machine.
        return tests::RunProgram({"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--interface",
                                  source, "-H", pad, "--data-binary", "a", url + path},
                                 std::chrono::seconds(60))
            .out;
    };
    // The sessions sa and sb have no download and use up the two places, so sc is refused. A
    // packet for sa is still accepted afterwards, because the cap concerns new sessions and not
    // those already held.
    EXPECT_EQ(post("127.0.0.1", "sa/0"), "\n200");
    EXPECT_EQ(post("127.0.0.1", "sb/0"), "\n200");
    EXPECT_EQ(post("127.0.0.1", "sc/0"), "too many sessions\n\n503");
    EXPECT_EQ(post("127.0.0.2", "sd/0"), "\n200") << "another address";
    EXPECT_EQ(post("127.0.0.1", "sa/1"), "\n200") << "a session it holds";
    EXPECT_EQ(logs.Count("[XHTTP] 127.0.0.1 holds 2 sessions that were never answered"), 1) << logs.All();
    for (const char* mode : {"packet-up", "stream-up"}) {
        auto client = clientIn(mode);
        ASSERT_TRUE(client) << client.Err().Message();
        RunSync([&]() -> Task<void> {
            Result<net::ConnPtr> c = co_await (*client)->Dial(runtime::Context::Background());
            EXPECT_TRUE(c) << c.Err().Message();
            if (!c) co_return;
            uint8_t b[16];
            net::IoResult r = co_await (*c)->Read(b);
            EXPECT_EQ(r.err.Message(),
                      fmt::format("xhttp {} download bad status: 503 Service Unavailable", mode));
            (void)(*c)->Close();
        });
        EXPECT_EQ(
            logs.Count(fmt::format(
                "[XHTTP] xhttp {} download bad status: 503 Service Unavailable: too many sessions", mode)),
            1)
            << logs.All();
        EXPECT_FALSE((*client)->Close());
    }
    for (net::ConnPtr& c : held) (void)c->Close();
    EXPECT_FALSE((*packets)->Close());
    never.Fire();
}

// The bytes queued for sessions that nobody has answered are capped per source address too: one
// address that only sends packets past the first fills its own share, not the server's.
TEST(XHTTPServer, UnansweredUploadBytesAreCappedPerSource) {
    tests::support::LogLines logs;
    Config cfg;
    cfg.Path = "/xhttp";
    cfg.Mode = "packet-up";
    cfg.ScMaxEachPostBytes = "500";
    cfg.ScMinPostsIntervalMs = "1";
    runtime::Event never;
    ServerLimits limits;
    limits.MaxHeldBytes = 4000;
    // The share of one source is a quarter of the total of 4000, so that one address can run into
    // its own cap while the server still has room.
    limits.MaxUnansweredHeldPerSource = 1000;
    limits.SessionExpiry = [&never]() -> Task<void> { (void)co_await never.Wait(); };
    Peer peer(Wire::HTTP1, cfg, limits);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.server->Port()) + "/xhttp/";
    const std::string pad = "Referer: https://x.test/xhttp/?x_padding=" + std::string(200, 'X');
    int taken = 0;
    for (int i = 0; i < 10; ++i) {
        // Packet 1 of each: with packet 0 missing nothing can ever read it.
        const std::string answer =
            tests::RunProgram(
                {"/usr/bin/curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--interface", "127.0.0.2", "-H",
                 pad, "--data-binary", std::string(450, 'a'), url + "f" + std::to_string(i) + "/1"},
                std::chrono::seconds(60))
                .out;
        if (answer == "\n200")
            ++taken;
        else
            EXPECT_EQ(answer, "xhttp: upload queues are full\n\n503") << i;
    }
    // Each packet has 450 bytes, so two make 900 and a third would reach 1350, past the share of
    // 1000. The other eight are refused in the same way, yet the log holds the warning once and
    // not once for each refusal.
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(logs.Count("[XHTTP] 127.0.0.2 holds 1000 bytes in sessions that were never answered"), 1)
        << logs.All();
    auto client = NewClient(cfg, peer.maker({"http/1.1"}), nullptr, false);
    ASSERT_TRUE(client) << client.Err().Message();
    RunSync([&]() -> Task<void> {
        Result<net::ConnPtr> c = co_await (*client)->Dial(runtime::Context::Background());
        EXPECT_TRUE(c) << c.Err().Message();
        if (!c) co_return;
        const std::string body = tests::PatternBody(3000);
        EXPECT_TRUE(co_await roundTrip(*c, body) == body);
        (void)(*c)->Close();
    });
    EXPECT_FALSE((*client)->Close());
    never.Fire();
}

}  // namespace
}  // namespace core::xhttp
