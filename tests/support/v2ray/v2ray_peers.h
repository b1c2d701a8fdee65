#pragma once

// Trojan peers for tests: Debian's trojan server (whose bad-password fallback is a plain TCP
// server, nginx in the tests) and v2ray run with a configuration the test writes. Each listens on
// 127.0.0.1 with a free port while its object lives.

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace tests::support {

bool HaveTrojan();
bool HaveV2ray();

// Builds this process's trusted roots now. A client builds them at its first TLS dial, with its
// TCP connection already open; under a sanitizer on a loaded machine that can outlast the 4 s in
// which v2ray's TLS and HTTP servers want the handshake, and they close the connection. The peers
// below call it; a test with another such server calls it before its first dial.
void BuildTrustedRoots();

class TrojanPeer {
  public:
    // A server with the PKI's leaf that accepts password and relays everything else to
    // 127.0.0.1:fallbackPort.
    static core::Result<std::unique_ptr<TrojanPeer>> Server(const TestPki& pki, const std::string& password,
                                                            uint16_t fallbackPort);
    uint16_t Port() const { return port_; }

  private:
    TempDir dir_;
    uint16_t port_ = 0;
    Process process_;
};

class V2rayPeer {
  public:
    // v2ray with the JSON configuration; every "{port}" in it becomes a free port, the one that is
    // waited for and given by Port(). Ready once v2ray logs that it started, so the configuration
    // logs at "warning" or more.
    static core::Result<std::unique_ptr<V2rayPeer>> Start(const std::string& config);
    uint16_t Port() const { return port_; }
    // What v2ray has logged so far, for a failing test's message.
    std::string Log() const { return ReadFile(dir_.Path() / "v2ray.log"); }

  private:
    TempDir dir_;
    uint16_t port_ = 0;
    Process process_;
};

// Starts v2ray with config, a client whose "{port}" leads to a page origin, and opens streams
// connections to it at once, getting path over each: how many bodies equal page, or why v2ray did
// not start.
core::Result<int> ExactPagesThroughV2ray(const std::string& config, int streams, const std::string& path,
                                         const std::string& page);

}  // namespace tests::support
