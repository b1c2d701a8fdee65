#pragma once

// The stream security wrapper of the V2Ray-family transports: one record of client security
// settings, and the step that turns a connected stream into the secured stream a proxy protocol
// runs over (ShadowTLS, Restls, JLS, TLSMirror, standard TLS, a browser-imitating hello, REALITY,
// each with Encrypted Client Hello where the stack can send it).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/ech/ech.h"
#include "core/engine/component/tls/reality.h"
#include "core/engine/transport/tlsmirror/tlsmirror.h"

namespace core::shadowtls {
struct Config;
}
namespace core::restls {
struct Config;
}
namespace core::jls {
struct User;
}

namespace core::vmess {

using runtime::Task;

// "security mode not available yet": a camouflage layer whose transport this build lacks.
extern const Error ErrSecurityUnavailable;
// REALITY without a browser fingerprint.
extern const Error ErrRealityNeedsFingerprint;

struct TLSConfig {
    std::string Host;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::string FingerPrint;
    std::string Certificate;
    std::string PrivateKey;
    std::string ClientFingerprint;
    std::optional<std::vector<std::string>> NextProtos;  // unset and empty differ
    ech::ConfigPtr ECH;
    std::shared_ptr<const shadowtls::Config> ShadowTLS;
    std::shared_ptr<const restls::Config> Restls;
    std::shared_ptr<const jls::User> JLS;
    std::shared_ptr<const tls::RealityConfig> Reality;
    std::shared_ptr<const tlsmirror::Config> TLSMirror;
    // Opens TLSMirror's enrolment connections; the adapters dial through themselves.
    tlsmirror::EnrollmentDialer TLSMirrorDialer;

    // A standard client configuration: name, verification switch, ALPN, then completed by the
    // certificate store (pin or fixed name, client certificate); its errors pass through.
    Result<std::shared_ptr<stdtls::Config>> ToStdConfig() const;
};

// Secures conn by the first layer the record asks for. On success the stream owns conn; on failure
// conn is left to the caller (the end of ctx during the handshake closes it).
Task<Result<net::ConnPtr>> StreamTLSConn(runtime::ContextPtr ctx, net::ConnPtr conn, const TLSConfig& cfg);

}  // namespace core::vmess
