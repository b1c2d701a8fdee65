#pragma once

// The settings that the HTTP, SOCKS and mixed servers take, one record per listen address.

#include <string>

#include "core/engine/listener/auth/auth.h"
#include "core/engine/listener/reality/reality.h"

namespace core::listenerconfig {

struct AuthServer {
    bool Enable = false;
    std::string Listen;                    // host:port
    listenerauth::AuthStorePtr AuthStore;  // null is read as the empty store
    std::string Certificate;               // PEM text or file; TLS only with PrivateKey too
    std::string PrivateKey;
    std::string ClientAuthType;  // "request", "require-any", "verify-if-given", "require-and-verify"
    std::string ClientAuthCert;
    std::string EchKey;
    reality::Config RealityConfig;  // on when its PrivateKey is set
};

}  // namespace core::listenerconfig
