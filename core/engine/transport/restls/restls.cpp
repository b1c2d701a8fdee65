/*
 * Sets up Restls client connections by running a replaceable handshake function over an existing
 * connection with a private copy of the configuration. The function sits in one process-wide slot
 * guarded by handshakeMu; while the slot is empty, NewRestls ends with ErrUnavailable. The
 * configuration helpers fill in defaults and install certificate checks, and belong before
 * NewRestls, which copies what it is given.
 */
#include "core/engine/transport/restls/restls.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "core/engine/common/runtime/await.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/reality.h"

namespace core::restls {

const Error ErrUnavailable = errors::Sentinel("restls: the Restls protocol is not available in this build");

namespace {

std::mutex handshakeMu;
// Hands out a reference to the shared slot, so callers must hold handshakeMu for as long as they
// use it.
HandshakeFunc& testHandshake() {
    static HandshakeFunc h;
    return h;
}

Task<Result<net::ConnPtr>> unavailable(runtime::ContextPtr, net::ConnPtr, std::shared_ptr<const Config>) {
    co_return ErrUnavailable;
}

// Returns a copy, so the lock is released before the handshake is awaited and a later replacement
// does not disturb one in progress.
HandshakeFunc currentHandshake() {
    std::lock_guard lock(handshakeMu);
    return testHandshake() ? testHandshake() : HandshakeFunc(unavailable);
}

}  // namespace

// An empty function brings back the unavailable fallback.
void SetHandshakeForTesting(HandshakeFunc handshake) {
    std::lock_guard lock(handshakeMu);
    testHandshake() = std::move(handshake);
}

Result<Config> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                               std::string script, const std::string& clientFingerprint) {
    // Makes the hint case-insensitive: "TLS13" is accepted and stored as "tls13".
    for (char& c : versionHint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (versionHint != "tls12" && versionHint != "tls13")
        return errors::New("invalid version hint: should be either tls12 or tls13");
    Config c;
    c.ServerName = std::move(serverName);
    c.Password = std::move(password);
    c.VersionHint = std::move(versionHint);
    c.Script = std::move(script);
    auto [id, found] = tls::GetFingerprint(clientFingerprint);
    // An unknown fingerprint is no error; the id stays unset and NewRestls falls back to
    // HelloChrome_133.
    if (found) c.ClientHelloID = id;
    c.RootCAs = ca::GetCertPool();
    c.Time = [] { return tls::Now(); };
    return c;
}

Error SetFingerprint(Config& config, const std::string& fingerprint, const std::string& name) {
    Result<ca::FingerprintVerifier> v = ca::NewFingerprintVerifier(fingerprint, [] { return tls::Now(); });
    // A bad fingerprint returns here, before config is touched.
    if (!v) return v.Err();
    config.InsecureSkipVerify = true;
    config.VerifyConnection = [verify = *v, name](const std::vector<stdtls::Bytes>& certs,
                                                  const std::string& serverName) {
        // A non-empty name takes precedence over the connection's server name.
        return verify(certs, name.empty() ? serverName : name);
    };
    return Error();
}

void SetNameCertVerify(Config& config, const std::string& name) {
    // RootCAs and Time are read now, so config must already hold them. SetFingerprint writes the
    // same VerifyConnection, so whichever is called last wins.
    ca::NameCertVerifier verify = ca::NewNameCertVerifier(name, config.RootCAs, config.Time);
    config.InsecureSkipVerify = true;
    config.VerifyConnection = [verify](const std::vector<stdtls::Bytes>& certs, const std::string&) {
        return verify(certs);
    };
}

Task<net::IoResult> Restls::Read(std::span<uint8_t> p) { return client_->Read(p); }
Task<net::IoResult> Restls::Write(std::span<const uint8_t> p) { return client_->Write(p); }

Task<Result<net::ConnPtr>> NewRestls(runtime::ContextPtr ctx, net::ConnPtr conn, ConfigPtr config) {
    // Each connection works on its own copy.
    auto own = config ? std::make_shared<Config>(*config) : std::make_shared<Config>();
    // The default goes into the copy, leaving the caller's config unchanged; a null config started
    // from a default one.
    if (!own->ClientHelloID) own->ClientHelloID = tls::HelloChrome_133;
    HandshakeFunc handshake = currentHandshake();
    // conn is passed without a move because the Restls object built below takes it too.
    Result<net::ConnPtr> c = co_await handshake(std::move(ctx), conn, std::move(own));
    if (!c) co_return c.Err();
    co_return net::ConnPtr(std::make_shared<Restls>(std::move(*c), std::move(conn)));
}

}  // namespace core::restls
