// The Hysteria (v1) outbound's settings: rates, authentication, protocol, windows and what it
// refuses, and a dial that the protocol cannot serve. (Its traffic runs through a real core in the
// end-to-end tests, against the test server.)

#include "core/engine/adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/task.h"

namespace core::adapter::outbound {
namespace {

// Both rates are set because this version refuses to start without them. A bare number counts as
// megabits per second.
HysteriaOption MinimalV1() {
    HysteriaOption o;
    o.Name = "h";
    o.Server = "hy.example";
    o.Port = 443;
    o.Up = "10";
    o.Down = "20";
    return o;
}

TEST(HysteriaOutbound, Settings) {
    auto plain = NewHysteria(MinimalV1());
    ASSERT_TRUE(plain) << plain.Err().Message();
    EXPECT_EQ((*plain)->Protocol(), "udp");
    EXPECT_EQ((*plain)->HopInterval(), std::chrono::seconds(10));
    EXPECT_EQ((*plain)->TlsConfig().alpn, std::vector<std::string>{"hysteria"});
    EXPECT_EQ((*plain)->Addr(), "hy.example:443");
    const quic::Config& q = (*plain)->QuicConfig();
    // The defaults are 15 MiB for a stream and 64 MiB for the connection. Each initial window is a
    // tenth of its maximum, rounded down: 67108864 / 10 gives 6710886.
    EXPECT_EQ(q.maxStreamReceiveWindow, 15728640u);
    EXPECT_EQ(q.initialStreamReceiveWindow, 1572864u);
    EXPECT_EQ(q.maxConnectionReceiveWindow, 67108864u);
    EXPECT_EQ(q.initialConnectionReceiveWindow, 6710886u);
    EXPECT_TRUE(q.enableDatagrams);
    EXPECT_EQ(q.keepAlivePeriod, std::chrono::seconds(10));

    HysteriaOption o = MinimalV1();
    // UpSpeed and Up disagree on purpose: the number wins, and 100 Mbps gives the 12,500,000 bytes
    // per second checked below.
    o.UpSpeed = 100;
    o.Up = "1";
    // ObfsProtocol is set against Protocol in the same way and takes precedence.
    o.ObfsProtocol = "wechat-video";
    o.Protocol = "udp";
    // Base64 for "hello". It is decoded, and AuthString is then left unused.
    o.Auth = "aGVsbG8=";
    o.AuthString = "ignored";
    // Despite its name this value ends up in both stream windows, while the connection window
    // keeps its 64 MiB default.
    o.ReceiveWindowConn = 100000;
    o.HopInterval = 3;
    auto h = NewHysteria(o);
    ASSERT_TRUE(h) << h.Err().Message();
    EXPECT_EQ((*h)->SendBps(), 12500000u);
    EXPECT_EQ((*h)->ReceiveBps(), 2500000u);  // "20" Mbps
    EXPECT_EQ((*h)->Protocol(), "wechat-video");
    EXPECT_EQ((*h)->AuthBytes(), "hello");
    EXPECT_EQ((*h)->HopInterval(), std::chrono::seconds(3));
    EXPECT_EQ((*h)->QuicConfig().initialStreamReceiveWindow, 100000u);
    EXPECT_EQ((*h)->QuicConfig().maxStreamReceiveWindow, 100000u);
    EXPECT_EQ((*h)->QuicConfig().maxConnectionReceiveWindow, 67108864u);

    o = MinimalV1();
    o.AuthString = "text";
    // A given list replaces the default "hysteria" entry instead of being added to it.
    o.ALPN = {"h3"};
    auto s = NewHysteria(o);
    ASSERT_TRUE(s) << s.Err().Message();
    EXPECT_EQ((*s)->AuthBytes(), "text");
    EXPECT_EQ((*s)->TlsConfig().alpn, std::vector<std::string>{"h3"});
}

TEST(HysteriaOutbound, Refusals) {
    struct Case {
        std::function<void(HysteriaOption&)> edit;
        const char* error;
    };
    const Case cases[] = {
        {[](HysteriaOption& o) { o.Up = "0"; }, "invaild upload speed: 0"},
        {[](HysteriaOption& o) { o.Up = "fast"; }, "invaild upload speed: fast"},
        {[](HysteriaOption& o) { o.Down = ""; }, "invaild download speed: "},
        {[](HysteriaOption& o) {
             // UpSpeed cannot make up for an empty Up: the text is checked even when the number
             // would be the one used.
             o.Up = "";
             o.UpSpeed = 100;
         },
         "invaild upload speed: "},
        {[](HysteriaOption& o) { o.Auth = "!!"; }, ""},
        {[](HysteriaOption& o) { o.HopInterval = -1; }, "invalid hop-interval: -1"},
    };
    for (const Case& c : cases) {
        HysteriaOption o = MinimalV1();
        c.edit(o);
        auto h = NewHysteria(o);
        ASSERT_FALSE(h) << c.error;
        // An empty expected text means that any error will do, as for the malformed base64.
        if (*c.error) {
            EXPECT_EQ(h.Err().Message(), c.error);
        }
    }

    // An unsupported protocol is refused at the first dial, before a socket is opened.
    for (const auto& [protocol, error] : {std::pair{"faketcp", "faketcp is not supported on this platform"},
                                          std::pair{"tcp", "unsupported protocol: tcp"}}) {
        HysteriaOption o = MinimalV1();
        // A literal address keeps name lookup out of the dial, so the protocol is the only thing
        // left to fail.
        o.Server = "127.0.0.1";
        o.Protocol = protocol;
        auto h = NewHysteria(o);
        // Construction accepts the unsupported protocol; the error must come from the dial below.
        ASSERT_TRUE(h) << h.Err().Message();
        auto m = std::make_shared<constant::Metadata>();
        m->Host = "a.example";
        m->DstPort = 80;
        // The lambda may capture by reference because RunSync returns only after the coroutine has
        // finished.
        auto c = runtime::RunSync([&]() -> Task<Result<constant::ConnPtr>> {
            co_return co_await (*h)->DialContext(runtime::Context::Background(), m);
        });
        // A dial that wrongly succeeds compares as an empty string and so fails against the
        // expected text.
        EXPECT_EQ(c ? "" : c.Err().Message(), error);
    }
}

}  // namespace
}  // namespace core::adapter::outbound
