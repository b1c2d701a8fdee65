/*
 * Declares the client's configuration record and the functions that prepare and read it. Callers
 * fill a ClientConfig, pass it to Prepare once, and then hand it as const to the negotiation, key
 * length and address helpers.
 */
#pragma once

// The configuration of the core's own OpenVPN client: the record the outbound fills, its
// normalisation and checks, static key files, and the choice of the data cipher.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::openvpn {

using Bytes = std::vector<uint8_t>;
using Duration = std::chrono::nanoseconds;

// TLSAuth, TLSCrypt and TLSCryptV2 hold the profile's inline text; Prepare decodes them into the
// fields ending in Key or WrappedKey, which stay as they were when the matching text is blank.
struct ClientConfig {
    std::string RemoteHost;
    uint16_t RemotePort = 0;
    std::string Proto;
    std::string Dev;
    std::string Cipher;
    std::string Auth;
    std::string CompLZO;
    Bytes CA;
    Bytes Cert;
    Bytes Key;
    Bytes TLSAuth;
    Bytes TLSCrypt;
    std::string KeyDirection;
    std::string Username;
    std::string Password;
    std::map<std::string, std::string> PeerInfo;
    Duration PingInterval{0};
    Duration PingRestart{0};
    Duration TransitionWindow{0};
    bool TransitionWindowSet = false;
    Bytes TLSCryptKey;
    Bytes TLSAuthKey;
    Bytes TLSCryptV2Key;
    Bytes TLSCryptV2WrappedKey;
    Bytes TLSCryptV2;
    // When not empty, this list restricts what NegotiateCipher may agree to; a server offer
    // outside it leads to FallbackCipher, or to an error if that is empty too.
    std::vector<std::string> DataCiphers;
    std::string FallbackCipher;
};

// In the order messages list them.
extern const char* const kSupportedCiphers[7];
extern const char* const kSupportedDigests[5];

Error Prepare(ClientConfig* cfg);
Error ValidateInstallScriptSubset(const ClientConfig* cfg);
// Fails unless the text decodes to exactly 256 bytes.
Result<Bytes> DecodeStaticKey(std::string_view text);
Result<std::string> NegotiateCipher(const ClientConfig& cfg, const std::vector<std::string>& serverCiphers,
                                    const std::string& serverCipher);
size_t DataCipherKeyLength(const ClientConfig& cfg);
size_t CipherKeyLength(std::string_view cipher);
std::string RemoteAddress(const ClientConfig& cfg);

std::string normalizeProto(std::string_view v);
std::string normalizeCipher(std::string_view v);
std::string normalizeAuth(std::string_view v);
std::string normalizeCompLZO(std::string_view v);

bool IsSupportedCipher(std::string_view c);
std::string TrimSpace(std::string_view s);

}  // namespace core::openvpn
