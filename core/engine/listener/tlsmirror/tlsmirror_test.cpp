// The enrolment tunnel: control connections to the control host on port 80 are served before
// routing; the same host on another port, and every other connection, reach the tunnel.

#include "core/engine/listener/tlsmirror/tlsmirror.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/metadata.h"

namespace core::tlsmirrorlistener {
namespace {

using runtime::Task;

class recordingTunnel final : public constant::Tunnel {
  public:
    Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override {
        ports.push_back(metadata->DstPort);
        (void)conn->Close();
        co_return;
    }
    void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
    constant::NatTable& NatTable() override { std::abort(); }
    std::vector<uint16_t> ports;
};

TEST(TLSMirrorListener, ControlHostOnPort80NeverReachesTheRules) {
    listenerconfig::TLSMirrorConfig cfg;
    cfg.PrimaryKey = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";
    auto tunnel = std::make_shared<recordingTunnel>();
    // Without enrolment the tunnel is the server's own.
    EXPECT_EQ(Builder(cfg, tunnel).WrapTunnel(tunnel), tunnel);
    cfg.ConnectionEnrolment = listenerconfig::TLSMirrorConnectionEnrolment{};
    constant::TunnelPtr wrapped = Builder(cfg, tunnel).WrapTunnel(tunnel);
    ASSERT_NE(wrapped, tunnel);
    auto host = tlsmirror::ServerIdentifierHost(*tlsmirror::DecodePrimaryKey(cfg.PrimaryKey));
    ASSERT_TRUE(host);
    std::string upper = *host;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string host;
        uint16_t port;
        bool routed;
    } cases[] = {{*host, 80, false}, {upper, 80, false}, {*host, 443, true}, {"other.test", 80, true}};
    for (const Case& c : cases) {
        const size_t before = tunnel->ports.size();
        runtime::RunSync([&]() -> Task<void> {
            auto [near, far] = deadline::Pipe();
            auto m = std::make_shared<constant::Metadata>();
            m->Host = c.host;
            m->DstPort = c.port;
            // The peer goes away at once: a control connection ends with it.
            (void)far->Close();
            co_await wrapped->HandleTCPConn(near, m);
        });
        EXPECT_EQ(tunnel->ports.size() > before, c.routed) << c.host << ":" << c.port;
    }
}

}  // namespace
}  // namespace core::tlsmirrorlistener
