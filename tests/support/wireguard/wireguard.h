#pragma once

// Debian's wireguard-go on a kernel TUN in the server namespace of a topology: it listens on
// 10.201.66.2:51820 (the client namespace is 10.201.66.1) with tunnel addresses 10.66.0.1/24 and
// fd66::1/64, and behind it nginx on port 8080 serving Page() at /index.html, a UDP echo on port 7
// and, when installed, dnsmasq on 10.66.0.1:53 (it alone knows "only-behind-the-tunnel.test").

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/transport/wireguard/noise.h"
#include "tests/support/netns/netns.h"
#include "tests/support/peer.h"

namespace tests::wireguard {

using Key = core::wireguard::Key;

inline constexpr const char* kServerAddr = "10.201.66.2";
inline constexpr uint16_t kServerPort = 51820;
inline constexpr const char* kOnlyBehindTheTunnel = "only-behind-the-tunnel.test";

std::string B64(const Key& k);

class Server {
  public:
    // Why the server cannot run here; empty when it can.
    static std::string Unsupported();
    // Makes the topology and starts wireguard-go and the services; throws std::runtime_error when
    // one does not start.
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    netns::Topology& Topology() { return *topo_; }
    const std::filesystem::path& Dir() const { return dir_.Path(); }
    const Key& PublicKey() const { return pub_; }
    const std::string& Device() const { return dev_; }
    bool HasDns() const { return dnsmasq_.Pid() > 0; }
    // `wg args...` in the server namespace; its output. Throws std::runtime_error when it fails.
    std::string Wg(std::vector<std::string> args);
    // Lets a client key in at 10.66.0.2 and fd66::2, with the pre-shared key when given.
    void AddPeer(const Key& pub, const std::optional<Key>& psk = std::nullopt,
                 const std::string& allowed = "10.66.0.2/32,fd66::2/128");
    void RemovePeer(const Key& pub);
    // Whether `wg show` reports a completed handshake with this peer.
    bool Handshaked(const Key& pub);
    // The page nginx serves at /index.html.
    static std::string Page();

  private:
    std::unique_ptr<netns::Topology> topo_;
    support::TempDir dir_;
    support::Process go_, nginx_, dnsmasq_;
    Key key_{}, pub_{};
    std::string dev_;
    std::unique_ptr<netns::UDPEcho> echo_;
};

}  // namespace tests::wireguard
