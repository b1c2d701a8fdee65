// The TUIC outbound's settings: the defaults and numbers it derives from a mapping, and what it
// refuses. (Its traffic runs between two cores in the end-to-end tests.)

#include "core/engine/adapter/outbound/tuic.h"

#include <gtest/gtest.h>

#include "core/engine/common/quic/quic.h"
#include "tests/support/tls_peers.h"

namespace core::adapter::outbound {
namespace {

TuicOption Minimal() {
    TuicOption o;
    o.Name = "t";
    o.Server = "tuic.example";
    o.Port = 443;
    o.UUID = "5b1e08f8-4c0d-4f39-9a2b-d46c8e1f02aa";
    return o;
}

TEST(TuicOutbound, DefaultsAndDerivedSizes) {
    struct Case {
        const char* name;
        std::function<void(TuicOption&)> set;
        int frame, relay, clientRelay;
        int64_t streams, budget;
        int version = 5;
    };
    const Case cases[] = {
        {"uuid only", [](TuicOption&) {}, 1279, 1252, 1170, 110, 90},
        {"frame 2000", [](TuicOption& o) { o.MaxDatagramFrameSize = 2000; }, 1400, 1373, 1170, 110, 90},
        {"relay 1168", [](TuicOption& o) { o.MaxUdpRelayPacketSize = 1168; }, 1195, 1168, 1168, 110, 90},
        {"50 streams", [](TuicOption& o) { o.MaxOpenStreams = 50; }, 1279, 1252, 1170, 55, 50},
        {"1 stream", [](TuicOption& o) { o.MaxOpenStreams = 1; }, 1279, 1252, 1170, 2, 1},
        // A token wins over uuid and password; version 4 has no cap of its own.
        {"token", [](TuicOption& o) { o.Token = "t"; }, 1279, 1252, 1252, 110, 90, 4},
        {"token, frame 2000",
         [](TuicOption& o) {
             o.Token = "t";
             o.MaxDatagramFrameSize = 2000;
         },
         1400, 1373, 1373, 110, 90, 4},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        TuicOption o = Minimal();
        tc.set(o);
        auto t = NewTuic(o);
        ASSERT_TRUE(t) << t.Err().Message();
        const auto& got = (*t)->Option();
        EXPECT_EQ(got.MaxDatagramFrameSize, tc.frame);
        EXPECT_EQ(got.MaxUdpRelayPacketSize, tc.relay);
        EXPECT_EQ((*t)->ClientRelayPacketSize(), tc.clientRelay);
        EXPECT_EQ((*t)->QuicConfig().maxIncomingStreams, tc.streams);
        EXPECT_EQ((*t)->QuicConfig().maxIncomingUniStreams, tc.streams);
        EXPECT_EQ((*t)->StreamBudget(), tc.budget);
        EXPECT_EQ((*t)->QuicConfig().keepAlivePeriod, std::chrono::milliseconds(10000));
        EXPECT_EQ((*t)->QuicConfig().maxDatagramFrameSize, uint64_t(tc.frame));
        EXPECT_TRUE((*t)->QuicConfig().enableDatagrams);
        EXPECT_EQ((*t)->QuicConfig().congestion, quic::Congestion::Default);
        EXPECT_EQ((*t)->TlsConfig().alpn, std::vector<std::string>{"h3"});
        EXPECT_EQ((*t)->TlsConfig().serverName, "tuic.example");
        EXPECT_EQ(got.RequestTimeout, 8000);
        EXPECT_EQ(got.CWND, 32);
        EXPECT_EQ((*t)->Addr(), "tuic.example:443");
        EXPECT_EQ((*t)->Version(), tc.version);
    }
}

TEST(TuicOutbound, AddressNameAndRefusals) {
    TuicOption o = Minimal();
    o.Ip = "::1";
    o.SNI = "front.example";
    o.DisableSni = true;
    o.CongestionController = "bbr";
    auto t = NewTuic(o);
    ASSERT_TRUE(t) << t.Err().Message();
    EXPECT_EQ((*t)->Addr(), "[::1]:443");
    EXPECT_EQ((*t)->TlsConfig().serverName, "front.example");
    EXPECT_TRUE((*t)->TlsConfig().disableSni);
    EXPECT_EQ((*t)->QuicConfig().congestion, quic::Congestion::Bbr);
    EXPECT_EQ((*t)->TlsConfig().sessionCache, nullptr);
    EXPECT_TRUE((*t)->TlsConfig().certificatePem.empty());

    // reduce-rtt keeps tickets for early data; a key pair is the client's certificate.
    auto pki = tests::support::MakeTestPki("ec", {"DNS:client.test"});
    ASSERT_TRUE(pki) << pki.Err().Message();
    o.ReduceRtt = true;
    o.Certificate = pki->certPem;
    o.PrivateKey = pki->keyPem;
    auto withCert = NewTuic(o);
    ASSERT_TRUE(withCert) << withCert.Err().Message();
    EXPECT_NE((*withCert)->TlsConfig().sessionCache, nullptr);
    EXPECT_EQ((*withCert)->TlsConfig().certificatePem, pki->certPem);
    EXPECT_NE((*withCert)->TlsConfig().privateKeyPem.find("PRIVATE KEY"), std::string::npos);

    struct Refusal {
        std::function<void(TuicOption&)> set;
        const char* message;
    };
    const Refusal refusals[] = {
        {[](TuicOption& o) { o.UDPOverStreamVersion = 3; },
         "tuic tuic.example:443 unknown udp over stream protocol version: 3"},
        {[](TuicOption& o) { o.ECHOpts.Enable = true; }, "tuic: ECH is not available over QUIC"},
        {[](TuicOption& o) { o.Certificate = "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"; },
         nullptr},
    };
    for (const Refusal& r : refusals) {
        TuicOption bad = Minimal();
        r.set(bad);
        auto f = NewTuic(bad);
        ASSERT_FALSE(f);
        if (r.message) {
            EXPECT_EQ(f.Err().Message(), r.message);
        }
    }
}

}  // namespace
}  // namespace core::adapter::outbound
