#pragma once

// A CONNECT-IP server over HTTP/2 for the MASQUE outbound's tests: TLS with ALPN "h2" and a
// required client certificate, the classic CONNECT with the service's "cf-connect-proto" header,
// and each tunnel's DATAGRAM capsules passed to a packet port and back. It can answer another
// status, and can send a capsule of unknown type and a malformed packet before the first
// datagram, as servers may.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/transport/http2/http2.h"
#include "tests/support/netns/netns.h"

namespace tests::support {

using core::Error;
using core::Result;
using core::runtime::Task;

// Where a tunnel's packets go, and where the packets for the client come from.
class PacketPort {
  public:
    virtual ~PacketPort() = default;
    // One packet into p; an error ends the tunnel's way back.
    virtual Task<Result<size_t>> Read(std::span<uint8_t> p) = 0;
    virtual Task<Error> Write(std::span<const uint8_t> p) = 0;
    // One packet that is already there, without waiting; 0 when none is.
    virtual size_t TryRead(std::span<uint8_t> p) { return 0; }
    // Ends a pending Read.
    virtual void Close() = 0;
};
using PacketPortPtr = std::shared_ptr<PacketPort>;

// Gives every packet written back to be read, as it arrived.
PacketPortPtr NewEchoPort();
// The same with source and destination (addresses, and ports of UDP and TCP) swapped, so that a
// datagram to any address comes back as its answer.
PacketPortPtr NewReflectPort();
// A TUN device's descriptor (dup'ed; the caller keeps its own), read and written on the loop of
// the task that uses it.
PacketPortPtr NewTunPort(int fd);

// The TCP-only mode's peer: HTTP/3 over QUIC on 127.0.0.1 with a required client certificate, each
// classic CONNECT stream relayed to a TCP connection to its authority, dialled from here.
class L4ProxyServer {
  public:
    L4ProxyServer(const std::string& certPem, const std::string& keyPem);
    ~L4ProxyServer();
    L4ProxyServer(const L4ProxyServer&) = delete;
    L4ProxyServer& operator=(const L4ProxyServer&) = delete;
    uint16_t Port() const { return port_; }
    // QUIC connections accepted, and CONNECT requests relayed.
    int Connections() const { return counts_->connections.load(); }
    int Requests() const { return counts_->requests.load(); }

    struct Counts {
        std::atomic<int> connections{0}, requests{0};
    };

  private:
    std::shared_ptr<void> quic_;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
    uint16_t port_ = 0;
};

// A fresh P-256 key as a profile names it: standard Base64 of the SEC 1 DER private key and of the
// PKIX DER public key.
struct MasqueKeyTexts {
    std::string privateKey, publicKey;
};
MasqueKeyTexts NewMasqueKey();
// Both ends' keys and the server's certificate of its own key (what the client pins).
struct MasqueIdentities {
    MasqueKeyTexts server, client;
    std::string serverCertPem, serverKeyPem;
};
MasqueIdentities NewMasqueIdentities();

// A TUN device made inside the namespace, given the address (a prefix such as "10.77.0.1/24") and
// up: its descriptor, or why there is none.
Result<int> OpenTunIn(const tests::netns::Namespace& ns, const std::string& device, const std::string& prefix);

struct ConnectIpServerOptions {
    std::string certPem, keyPem;          // the server's certificate and key
    std::function<PacketPortPtr()> port;  // one for each tunnel
    int status = 200;
    bool junkFirst = false;  // an unknown capsule and a 19-byte packet before the first datagram
    // HTTP/3 over QUIC (ALPN "h3", SETTINGS with extended CONNECT and datagrams) instead of HTTP/2;
    // the junk is then a datagram of another context and a 19-byte packet.
    bool http3 = false;
};

class ConnectIpServer {
  public:
    explicit ConnectIpServer(ConnectIpServerOptions options);
    ~ConnectIpServer();
    ConnectIpServer(const ConnectIpServer&) = delete;
    ConnectIpServer& operator=(const ConnectIpServer&) = delete;

    uint16_t Port() const { return port_; }
    // The requests seen, in order.
    std::vector<core::http2::Request> Requests() const;
    // The certificate chain of the last client.
    std::vector<std::vector<uint8_t>> ClientChain() const;
    // Tunnels that ended (their request body or stream closed).
    int Ended() const { return state_->ended.load(); }
    // Ends every open tunnel from the server's side.
    void EndTunnels();

    struct State {
        ConnectIpServerOptions options;
        mutable std::mutex mu;  // guards requests, chain, open
        std::vector<core::http2::Request> requests;
        std::vector<std::vector<uint8_t>> chain;
        std::atomic<int> ended{0};
        std::vector<std::weak_ptr<core::net::Conn>> open;  // guarded by mu
        // The HTTP/2 connections being served, which the destructor ends and waits for: a session
        // still open when the process exits holds its streams, and they it, past the leak check.
        std::vector<std::weak_ptr<core::net::Conn>> conns;  // guarded by mu
        int serving = 0;                                     // guarded by mu
        std::condition_variable served;
    };

  private:
    std::shared_ptr<State> state_;
    core::net::ListenerPtr listener_;
    std::shared_ptr<void> quic_;  // the QUIC listener in the HTTP/3 form
    uint16_t port_ = 0;
};

}  // namespace tests::support
