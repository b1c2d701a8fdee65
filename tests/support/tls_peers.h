#pragma once

// TLS peers for tests: a throw-away PKI made with the openssl command (a CA and a leaf for the
// given names), `openssl s_server`, and nginx serving HTTPS with chosen protocol versions.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/peer.h"

namespace tests::support {

struct TestPki {
    std::unique_ptr<TempDir> dir;
    std::string caPem, certPem, keyPem;  // the leaf is signed by the CA
    std::filesystem::path caPath, certPath, keyPath;
};

// keyType: "ec" (P-256), "rsa" (2048) or "ed25519"; names go into the leaf's subjectAltName
// ("DNS:a.test", "IP:127.0.0.1"). expired makes a leaf whose validity ended yesterday.
core::Result<TestPki> MakeTestPki(const std::string& keyType, const std::vector<std::string>& names,
                                  bool expired = false);

class OpenSSLServer {
  public:
    // `openssl s_server -www` on a free port with the PKI's leaf; args are added as they are
    // (for example {"-tls1_3", "-groups", "P-384"}).
    static core::Result<std::unique_ptr<OpenSSLServer>> Start(const TestPki& pki,
                                                              const std::vector<std::string>& args);
    uint16_t Port() const { return port_; }

  private:
    uint16_t port_ = 0;
    Process process_;
    std::unique_ptr<TempDir> logs_;
};

class NginxTLS {
  public:
    // nginx serving root over HTTPS (HTTP/2 too) with the given protocol list ("TLSv1.3", "TLSv1.2")
    // and, when given, only these TLS 1.2 suites (OpenSSL names).
    static core::Result<std::unique_ptr<NginxTLS>> Start(const std::filesystem::path& root,
                                                         const TestPki& pki, const std::string& protocols,
                                                         const std::string& ciphers = "");
    uint16_t Port() const { return port_; }
    // One line per request: "<request line> ua=<User-Agent> cookie=<Cookie>".
    std::filesystem::path AccessLog() const { return prefix_.Path() / "logs/access.log"; }

  private:
    TempDir prefix_;
    uint16_t port_ = 0;
    Process process_;
};

}  // namespace tests::support
