#pragma once

// Debian's openvpn server in the server namespace of a topology, on 10.201.88.2:1194 with tunnel
// address 10.8.0.1, with nginx on port 8080, a UDP echo on port 7 and dnsmasq on port 53 (it alone
// knows "only-behind-the-tunnel.test") behind it. Certificates, static keys and a password check
// are made once per server.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns/netns.h"
#include "tests/support/peer.h"

namespace tests::openvpn {

inline constexpr const char* kServerAddr = "10.201.88.2";
inline constexpr const char* kOnlyBehindTheTunnel = "only-behind-the-tunnel.test";

// What one run of the server offers.
struct ServerOptions {
    std::string proto = "udp";  // "udp" or "tcp"
    std::string wrapping;       // "tls-auth", "tls-crypt", "tls-crypt-v2" or empty
    std::string auth = "SHA256";
    std::string topology = "subnet";
    bool lzo = false;
    bool password = false;  // user "alice", password "wonderland", and an auth token
    std::string extra;      // more configuration lines
};

// A server run and the client cipher that goes with it.
struct Row {
    const char* name;
    ServerOptions server;
    const char* cipher;
};
// One row per transport, control wrapping and data cipher (with net30, LZO and a password among
// them).
std::vector<Row> StandardRows();

class Server {
  public:
    // Why the server cannot run here; empty when it can.
    static std::string Unsupported();
    // Makes the topology (the client namespace reaches 10.201.88.2), the keys and the services.
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // (Re)starts openvpn and waits until it serves.
    void Start(const ServerOptions& options);
    void Stop();
    // Freezes the server (SIGSTOP) so that it answers nothing, and lets it run again (SIGCONT).
    void Pause();
    void Resume();
    std::string Log() const;
    netns::Topology& Topology() { return *topo_; }
    const std::filesystem::path& Dir() const { return dir_.Path(); }
    std::string Read(const char* file) const;
    // The page nginx serves at /index.html.
    static std::string Page();

  private:
    void MakePKI();
    std::unique_ptr<netns::Topology> topo_;
    support::TempDir dir_;
    support::Process nginx_, dnsmasq_, server_;
    std::unique_ptr<netns::UDPEcho> echo_;
};

}  // namespace tests::openvpn
