#pragma once

// Trusted certificates of the core: one process-wide root pool (system roots, the built-in bundle
// and what the configuration adds), the completion of TLS client configurations (clock, roots,
// fingerprint pinning or a fixed name to verify against, a client certificate), certificate and
// key loaders for servers, and random self-signed key pairs.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/stdtls/stdtls.h"

namespace core::ca {

using stdtls::Bytes;
using stdtls::ByteView;
using stdtls::ClockFunc;

// The whole file; "open %s: no such file or directory" when it cannot be opened.
Result<std::string> ReadFile(const std::string& path);

// Adds every PEM certificate of the text (or the text as one DER certificate) to the trusted pool.
Error AddCertificate(std::string_view certificate);
// Builds the trusted pool anew: added certificates are gone.
void ResetCertificate();
// Starts reading the system's roots on a worker (unless DISABLE_SYSTEM_CA), for the core's start.
void PreloadSystemRoots();
// The trusted pool; configurations hold the one current when they were made.
stdtls::CertPoolPtr GetCertPool();

struct Option {
    std::shared_ptr<stdtls::Config> TLSConfig;  // completed in place; a new one when null
    std::string Fingerprint;                    // SHA-256 pin, hex, colons allowed
    std::string NameCertVerify;                 // the name to verify against instead of the server name
    bool ZeroTrust = false;                     // only the built-in bundle
    std::string Certificate;                    // client certificate: PEM text or a path
    std::string PrivateKey;                     // its key: PEM text or a path
};

// Completes a TLS client configuration. Errors of the pin and of the key pair pass through.
Result<std::shared_ptr<stdtls::Config>> GetTLSConfig(Option opt);

// Checks a peer chain (leaf first) against a pinned fingerprint, for the server name given.
using FingerprintVerifier =
    std::function<Error(const std::vector<Bytes>& chain, std::string_view serverName)>;
Result<FingerprintVerifier> NewFingerprintVerifier(std::string_view fingerprint, ClockFunc clock);

// Verifies a peer chain for a fixed name against roots (null: the system's roots).
using NameCertVerifier = std::function<Error(const std::vector<Bytes>& chain)>;
NameCertVerifier NewNameCertVerifier(std::string name, stdtls::CertPoolPtr roots, ClockFunc clock);

// SHA-256 of the DER as 64 lower-case hex digits.
std::string CalculateFingerprint(ByteView der);

// Returns the current certificate and key; a loader made from files reloads them when they change.
using KeyPairLoader = std::function<Result<stdtls::CertificatePtr>()>;
// Two empty texts make a random RSA pair.
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey);

// PEM text as given, or the content of the file it names (resolved in the home directory), for
// servers that take the PEM itself once NewTLSKeyPairLoader has checked the path.
Result<std::string> PEMOf(const std::string& text);

// Client-authentication roots from PEM text or a path.
Result<stdtls::CertPoolPtr> LoadCertificates(std::string_view certificate);

// The client-certificate mode from its text ("request", "require-any", "verify-if-given",
// "require-and-verify"); any other text is none, unless a CA list is given: then "require-and-verify".
stdtls::ClientAuthType ClientAuthTypeOf(std::string_view type, std::string_view clientAuthCert);

struct KeyPair {
    std::string CertificatePEM, PrivateKeyPEM, Fingerprint;
};
// "rsa" (2048), "p256", "p384", "ed25519"; any other text gives RSA.
Result<KeyPair> NewRandomTLSKeyPair(std::string_view keyType);

// A protocol server's TLS settings from its inbound options: null without both halves of a key
// pair; the client-certificate mode from its text ("request", "require-any", "verify-if-given",
// "require-and-verify"), a CA list alone meaning "require-and-verify". A client-certificate mode
// without a key pair fails with "client-auth requires certificate".
struct ServerTLSOptions {
    std::string_view Certificate;
    std::string_view PrivateKey;
    std::string_view ClientAuthType;
    std::string_view ClientAuthCert;
};
Result<std::shared_ptr<stdtls::Config>> NewServerTLSConfig(const ServerTLSOptions& o);

}  // namespace core::ca
