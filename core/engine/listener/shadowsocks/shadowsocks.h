#pragma once

// The Shadowsocks inbound's settings and what both Shadowsocks servers share (the hand-over to the
// tunnel, received datagrams, the disguise and security-mode choices), and the single-cipher server:
// one cipher of the classic registry, streams decrypted here with their SOCKS5 target read, every
// datagram handed to the tunnel on its own.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/extended.h"
#include "core/engine/constant/listener.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/listener/config/config.h"
#include "core/engine/transport/shadowsocks/core/core.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::sing {
class ListenerHandler;
}

namespace core::sslistener {

using runtime::Task;

// A change an inbound applies to the metadata of everything it hands to the tunnel.
using Addition = std::function<void(constant::Metadata&)>;
Addition WithInName(std::string name);
Addition WithSpecialRules(std::string rules);
Addition WithInUser(std::string user);

// The inbound's settings (a `listeners` entry of type shadowsocks, or the classic ss-config).
struct ShadowsocksServer {
    bool Enable = false;
    std::string Listen;  // host:port texts joined by ","
    std::string Password;
    std::string Cipher;
    bool Udp = false;
    listenerconfig::MuxOption MuxOption;  // of the bridge's multiplexing server
    listenerconfig::ShadowTLS ShadowTLS;
    listenerconfig::ResTLS ResTLS;
    listenerconfig::JLSConfig JLSConfig;
    listenerconfig::KcpTun KcpTun;
    listenerconfig::SimpleObfs SimpleObfs;
    // The settings as JSON; secrets only as digests, so that a change still shows.
    std::string String() const;
};

// "security modes are mutually exclusive: %s", and the layers not built yet.
Error CheckSecurityModes(const ShadowsocksServer& config);
// The simple-obfs server wrapper of the settings (null when off); "unsupported simple obfs mode: %s".
Result<std::function<net::ConnPtr(net::ConnPtr)>> SimpleObfsWrapper(const ShadowsocksServer& config);
// The listen configuration whose TCP listeners pass the camouflage layer that is on (ShadowTLS
// or JLS),
// or lc itself; the layer's configuration errors.
Result<std::shared_ptr<constant::InboundListenConfig>> CamouflageLayer(
    std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel, const ShadowsocksServer& config);
// The user a ShadowTLS or JLS layer authenticated on conn; the JLS name wins.
std::pair<std::string, bool> CamouflageUser(const net::ConnPtr& conn);
// The additions and, when the camouflage layer named the connection's user, WithInUser of it.
std::vector<Addition> WithCamouflageUser(const net::ConnPtr& conn, std::vector<Addition> additions);

// The protocol server bridge of a Shadowsocks server, with its multiplexing settings.
Result<std::shared_ptr<sing::ListenerHandler>> NewBridge(constant::TunnelPtr tunnel,
                                                         const listenerconfig::MuxOption& mux);
// Gives a proxied stream to the tunnel with its metadata.
Task<void> HandleSocket(const constant::TunnelPtr& tunnel, const socks5::Addr& target, net::ConnPtr conn,
                        const std::vector<Addition>& additions);
// The metadata of a proxied stream or datagram.
constant::MetadataPtr NewMetadata(constant::NetWork network, const socks5::Addr& target,
                                  const net::AddrPtr& source, const net::AddrPtr& inAddr,
                                  const std::vector<Addition>& additions);

// One received datagram as the tunnel takes it; replies go back through the replier.
class ServerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    ServerPacket(buf::Buffer payload, net::AddrPtr client, net::AddrPtr inAddr,
                 ssmethod::PacketReplierPtr reply)
        : payload_(std::move(payload)),
          client_(std::move(client)),
          inAddr_(std::move(inAddr)),
          reply_(std::move(reply)) {}
    std::span<const uint8_t> Data() const override {
        return payload_.IsNull() ? std::span<const uint8_t>() : payload_.Bytes();
    }
    void Drop() override { payload_.Release(); }
    net::AddrPtr LocalAddr() const override { return client_; }
    net::AddrPtr InAddr() const override { return inAddr_; }
    // "address is invalid" without an address.
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override;

  private:
    buf::Buffer payload_;
    net::AddrPtr client_, inAddr_;
    ssmethod::PacketReplierPtr reply_;
};

// Opens plain sockets on the given texts; what tests and tools pass where the listener manager
// passes its own.
std::shared_ptr<constant::InboundListenConfig> NewPlainListenConfig();

class UDPListener {
  public:
    explicit UDPListener(net::PacketConnPtr pc) : packetConn_(std::move(pc)) {}
    Error Close();
    net::AddrPtr LocalAddr() const { return packetConn_->LocalAddr(); }
    bool Closed() const { return closed_.load(); }
    const net::PacketConnPtr& PacketConn() const { return packetConn_; }

  private:
    net::PacketConnPtr packetConn_;
    std::atomic<bool> closed_{false};
};

// What both servers keep: settings, sockets, the closed flag, and the accept loop.
class ServerBase : public constant::MultiAddrListener {
  public:
    // TCP listeners in order, then the UDP sockets in order.
    std::vector<net::AddrPtr> AddrList() const override;
    // Sets the closed flag, then closes every TCP listener and every UDP socket; the last error.
    Error Close() override;
    std::string Config() const override { return config_.String(); }

  protected:
    // One accepted stream, on a task of its own.
    virtual Task<void> Serve(net::ConnPtr conn) = 0;
    // Listens on addr and accepts on a task that holds self (a server whose New failed stays alive
    // until its sockets are closed); on failure closes everything opened so far.
    static Error ListenTCP(const std::shared_ptr<ServerBase>& self, constant::InboundListenConfig& lc,
                           const std::string& addr);

    std::atomic<bool> closed_{false};
    ShadowsocksServer config_;
    std::vector<net::ListenerPtr> listeners_;
    std::vector<std::shared_ptr<UDPListener>> udpListeners_;

  private:
    static Task<void> Accept(std::shared_ptr<ServerBase> self, net::ListenerPtr l);
};

// The single-cipher server.
class Listener final : public ServerBase {
  public:
    Task<void> HandleConn(net::ConnPtr conn, std::vector<Addition> additions);

  protected:
    Task<void> Serve(net::ConnPtr conn) override;

  private:
    friend Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig>,
                                                 constant::TunnelPtr, std::vector<Addition>,
                                                 ShadowsocksServer);

    shadowsocks::CipherPtr pickCipher_;
    constant::TunnelPtr tunnel_;
    std::shared_ptr<sing::ListenerHandler> handler_;  // streams go through it, for its magic destinations
    std::vector<Addition> additions_;
    std::function<net::ConnPtr(net::ConnPtr)> simpleObfs_;
};

Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                      constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                      ShadowsocksServer config);

// Opens the UDP socket of one address with address reuse (a failure to set it is only logged).
Result<net::PacketConnPtr> ListenUDP(constant::InboundListenConfig& lc, const std::string& addr);

// Opens the UDP socket of one address and starts its relay task.
Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::InboundListenConfig& lc,
                                            shadowsocks::CipherPtr cipher, constant::TunnelPtr tunnel,
                                            std::vector<Addition> additions);

struct SSURL {
    std::string addr, cipher, password;
};
Result<SSURL> ParseSSURL(std::string_view text);

// The listen addresses of a settings record (split at every ",").
std::vector<std::string> SplitListen(const std::string& listen);

}  // namespace core::sslistener
