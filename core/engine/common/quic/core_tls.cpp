/*
 * Turns the core's stdtls settings into the TlsConfig the QUIC side uses. For a server it sets how
 * client certificates are asked for and, in the verifying modes, a callback that checks them. For
 * a client it exports the certificate and key as PEM, copies the name and protocols, and puts the
 * whole check of the server into one callback. The callbacks run after these functions have
 * returned, so they hold their own copies or shared pointers of what they need.
 */
#include "core/engine/common/quic/core_tls.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/engine/common/stdtls/stdtls.h"

namespace core::quic {

namespace {

// The checks run on the runtime's threads; libcrypto's exit-time cleanup would take their per-thread
// state's key away before they end (the core's crypto package initialises it the same way).
[[maybe_unused]] const int kInit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// The chain and key as the PEM texts the QUIC library loads.
Error writePem(const stdtls::Certificate& c, std::string& certPem, std::string& keyPem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> certs(BIO_new(BIO_s_mem()), BIO_free), key(BIO_new(BIO_s_mem()), BIO_free);
    if (!certs || !key || !c.Key || !c.Key->key) return errors::New("quic: client certificate");
    for (const stdtls::Bytes& der : c.Chain) {
        // d2i_X509 advances the pointer it is given, so it gets a copy and der stays as it was.
        const unsigned char* p = der.data();
        std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, long(der.size())), X509_free);
        if (!x || PEM_write_bio_X509(certs.get(), x.get()) != 1) return errors::New("quic: client certificate");
    }
    // Without a cipher or passphrase the key is written as unencrypted PEM.
    if (PEM_write_bio_PrivateKey(key.get(), c.Key->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return errors::New("quic: client certificate key");
    auto text = [](BIO* b) {
        char* data = nullptr;
        // The data belongs to the BIO and has no terminating zero, so it is copied by length
        // before the BIO is freed.
        long n = BIO_get_mem_data(b, &data);
        return std::string(data, size_t(n > 0 ? n : 0));
    };
    // The outputs are assigned only after both exports succeeded; on an error the caller's strings
    // are unchanged.
    certPem = text(certs.get());
    keyPem = text(key.get());
    return {};
}

}  // namespace

void ServerClientAuthFromCore(const stdtls::Config& config, TlsConfig& tls) {
    using stdtls::ClientAuthType;
    switch (config.ClientAuth) {
        case ClientAuthType::NoClientCert:
            tls.clientAuth = TlsConfig::ClientAuth::None;
            return;
        case ClientAuthType::RequestClientCert:
        // A certificate is only requested in this mode, not required; what sets it apart from
        // RequestClientCert is the callback set below.
        case ClientAuthType::VerifyClientCertIfGiven:
            tls.clientAuth = TlsConfig::ClientAuth::Request;
            break;
        case ClientAuthType::RequireAnyClientCert:
        case ClientAuthType::RequireAndVerifyClientCert:
            tls.clientAuth = TlsConfig::ClientAuth::Require;
            break;
    }
    // The modes that do not verify stop here and leave tls.verifyPeer as the caller had it.
    if (config.ClientAuth != ClientAuthType::VerifyClientCertIfGiven &&
        config.ClientAuth != ClientAuthType::RequireAndVerifyClientCert)
        return;
    // Copied out of config, which is only a reference and may be gone when the callback runs.
    stdtls::CertPoolPtr pool = config.ClientCAs;
    stdtls::ClockFunc clock = config.Time;
    tls.verifyPeer = [pool, clock](const std::vector<std::vector<uint8_t>>& chain) -> Error {
        stdtls::CertPoolPtr roots = pool;
        // Without a configured pool the system's roots are used, looked up on each call; a failed
        // lookup rejects the peer.
        if (!roots) {
            auto sys = stdtls::SystemCertPool();
            if (!sys) return sys.Err();
            roots = *sys;
        }
        return roots->Verify(chain, "", clock ? clock() : stdtls::Now(), stdtls::CertPool::Usage::kClientAuth,
                             nullptr);
    };
}

Result<TlsConfig> ClientTlsFromCore(std::shared_ptr<const stdtls::Config> config) {
    TlsConfig t;
    stdtls::CertificatePtr own;
    // The callback takes precedence over the Certificates list, of which only the first entry is
    // used. It is asked once, here, with an empty request, so later connections made with this
    // TlsConfig reuse its answer.
    if (config->GetClientCertificate) {
        auto got = config->GetClientCertificate(stdtls::CertificateRequestInfo{});
        if (!got) return got.Err();
        own = *got;
    } else if (!config->Certificates.empty()) {
        own = std::make_shared<const stdtls::Certificate>(config->Certificates.front());
    }
    // With no certificate both PEM strings stay empty, and that is not an error.
    if (own) {
        if (Error err = writePem(*own, t.certificatePem, t.privateKeyPem)) return err;
    }
    t.serverName = config->ServerName;
    t.alpn = config->NextProtos;
    // The check below is the whole verification; the TLS library only hands over the chain.
    t.insecureSkipVerify = true;
    // Capturing the shared pointer keeps the settings alive as long as the callback.
    t.verifyPeer = [config](const std::vector<std::vector<uint8_t>>& chain) -> Error {
        std::vector<std::vector<stdtls::Bytes>> verified;
        // This setting skips only the chain and name check. Both callbacks below still run, and
        // then receive an empty list of verified chains.
        if (!config->InsecureSkipVerify) {
            stdtls::CertPoolPtr pool = config->RootCAs;
            if (!pool) {
                auto sys = stdtls::SystemCertPool();
                if (!sys) return sys.Err();
                pool = *sys;
            }
            // The clock is read at each check, so validity is judged at the time of the handshake
            // and not when the settings were converted.
            stdtls::SystemTime now = config->Time ? config->Time() : stdtls::Now();
            if (Error err = pool->Verify(chain, config->ServerName, now, stdtls::CertPool::Usage::kServerAuth,
                                         &verified))
                return err;
        }
        // The order matters: this callback needs the chains built above, and the first error ends
        // the check.
        if (config->VerifyPeerCertificate) {
            if (Error err = config->VerifyPeerCertificate(chain, verified)) return err;
        }
        // The pin and the name check of the settings look at the peer's certificates only.
        if (config->VerifyConnection) {
            stdtls::ConnectionState st;
            // QUIC always runs over TLS 1.3, so the version is fixed.
            st.Version = stdtls::VersionTLS13;
            st.ServerName = config->ServerName;
            st.PeerCertificates = chain;
            // Moved only here, after VerifyPeerCertificate has had its use of the list.
            st.VerifiedChains = std::move(verified);
            if (Error err = config->VerifyConnection(st)) return err;
        }
        return {};
    };
    return t;
}

}  // namespace core::quic
