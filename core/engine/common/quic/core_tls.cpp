#include "core/engine/common/quic/core_tls.h"

#include <openssl/crypto.h>

#include "core/engine/common/stdtls/stdtls.h"

namespace core::quic {

namespace {

// The checks run on the runtime's threads; libcrypto's exit-time cleanup would take their per-thread
// state's key away before they end (the core's crypto package initialises it the same way).
[[maybe_unused]] const int kInit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

}  // namespace

TlsConfig ClientTlsFromCore(std::shared_ptr<const stdtls::Config> config) {
    TlsConfig t;
    t.serverName = config->ServerName;
    t.alpn = config->NextProtos;
    // The check below is the whole verification; the TLS library only hands over the chain.
    t.insecureSkipVerify = true;
    t.verifyPeer = [config](const std::vector<std::vector<uint8_t>>& chain) -> Error {
        std::vector<std::vector<stdtls::Bytes>> verified;
        if (!config->InsecureSkipVerify) {
            stdtls::CertPoolPtr pool = config->RootCAs;
            if (!pool) {
                auto sys = stdtls::SystemCertPool();
                if (!sys) return sys.Err();
                pool = *sys;
            }
            stdtls::SystemTime now = config->Time ? config->Time() : stdtls::Now();
            if (Error err = pool->Verify(chain, config->ServerName, now, stdtls::CertPool::Usage::kServerAuth,
                                         &verified))
                return err;
        }
        if (config->VerifyPeerCertificate) {
            if (Error err = config->VerifyPeerCertificate(chain, verified)) return err;
        }
        // The pin and the name check of the settings look at the peer's certificates only.
        if (config->VerifyConnection) {
            stdtls::ConnectionState st;
            st.Version = stdtls::VersionTLS13;
            st.ServerName = config->ServerName;
            st.PeerCertificates = chain;
            st.VerifiedChains = std::move(verified);
            if (Error err = config->VerifyConnection(st)) return err;
        }
        return {};
    };
    return t;
}

}  // namespace core::quic
