#pragma once

// HTTP and SOCKS5 proxies for the outbound tests, each a real program on 127.0.0.1 with its own
// temporary directory and a free port, stopped with its handle: squid (optionally with basic
// authentication), tinyproxy, dante's SOCKS5 server (optionally with user/password; UDP ASSOCIATE
// allowed) and squid behind stunnel4 as an HTTPS proxy with a certificate made for it. Start
// fails with the reason when the program is missing; tests check Unsupported first and skip.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback/loopback.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace tests::support {

struct ProxyUser {
    std::string user, password;
};

class ProxyPeer {
  public:
    virtual ~ProxyPeer() = default;
    uint16_t Port() const { return port_; }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& Dir() const { return dir_.Path(); }

  protected:
    // Writes the configuration that config gives for a port, starts argv and waits until the
    // program itself listens there; a port taken meanwhile by someone else is tried again.
    core::Error Launch(const std::function<std::string(uint16_t port)>& config, const std::string& configName,
                       const std::vector<std::string>& argv);

    TempDir dir_;
    uint16_t port_ = 0;
    std::unique_ptr<tests::Peer> peer_;
};

class Squid : public ProxyPeer {
  public:
    // Why squid cannot run here; empty when it can.
    static std::string Unsupported();
    // With a user, every request must carry it (Proxy-Authorization, basic); else none may.
    static core::Result<std::unique_ptr<Squid>> Start(std::optional<ProxyUser> user = std::nullopt);
};

class Tinyproxy : public ProxyPeer {
  public:
    static std::string Unsupported();
    // With a user, every request must carry it (Proxy-Authorization, basic).
    static core::Result<std::unique_ptr<Tinyproxy>> Start(std::optional<ProxyUser> user = std::nullopt);
};

class Dante : public ProxyPeer {
  public:
    // With a user, also what that needs: the server checks users against the system's account
    // files, so a private mount namespace (root) shows it files that hold the test user.
    static std::string Unsupported(bool withUser = false);
    static core::Result<std::unique_ptr<Dante>> Start(std::optional<ProxyUser> user = std::nullopt);
};

// stunnel4 speaking TLS on Port() in front of a backend, with a leaf for 127.0.0.1 and "proxy.test"
// signed by Pki()'s CA.
class TlsFront : public ProxyPeer {
  public:
    const TestPki& Pki() const { return pki_; }

  protected:
    core::Error Front(uint16_t backendPort);

    TestPki pki_;
};

// squid (Port of Backend()) behind stunnel4: an HTTPS proxy.
class TlsSquid : public TlsFront {
  public:
    static std::string Unsupported();
    static core::Result<std::unique_ptr<TlsSquid>> Start(std::optional<ProxyUser> user = std::nullopt);
    const Squid& Backend() const { return *squid_; }

  private:
    std::unique_ptr<Squid> squid_;
};

// nghttpx in HTTP/2 proxy mode (TLS, h2 by ALPN) in front of tinyproxy: CONNECT requests over
// HTTP/2 streams become HTTP/1.1 CONNECTs at tinyproxy, which checks the user.
class Nghttpx : public TlsFront {
  public:
    static std::string Unsupported();
    static core::Result<std::unique_ptr<Nghttpx>> Start(std::optional<ProxyUser> user = std::nullopt);
    const Tinyproxy& Backend() const { return *tinyproxy_; }

  private:
    std::unique_ptr<Tinyproxy> tinyproxy_;
};

// dante (without a user) behind stunnel4: SOCKS5 over TLS.
class TlsDante : public TlsFront {
  public:
    static std::string Unsupported();
    static core::Result<std::unique_ptr<TlsDante>> Start();
    const Dante& Backend() const { return *dante_; }

  private:
    std::unique_ptr<Dante> dante_;
};

}  // namespace tests::support
