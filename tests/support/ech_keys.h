/*
 * Generates an X25519 key pair and writes one ECH configuration around its public key, then packs
 * that configuration twice: in a list for the client, and next to the private key in PEM text for
 * the server. Both must come from the same call, or the server could not decrypt what the client
 * sends.
 */
#pragma once

// An Encrypted Client Hello configuration made for a test server: its ECHConfigList for the
// client and its "ECH KEYS" PEM text for the server.

#include <cstdint>
#include <string>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/hpke/hpke.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/component/tls/wire.h"

namespace tests::support {

struct EchKeys {
    core::tls::Bytes list;
    std::string pem;
    core::tls::Bytes config;
};

// Puts the whole block on a single base64 line, without wrapping.
inline std::string EchKeysPem(const core::tls::Bytes& block) {
    return "-----BEGIN ECH KEYS-----\n" +
           core::base64::Encode(core::base64::Encoding::kStd, std::string(block.begin(), block.end())) +
           "\n-----END ECH KEYS-----\n";
}

inline EchKeys MakeEchKeys(uint8_t configId, const std::string& publicName) {
    namespace hpke = core::hpke;
    namespace wire = core::tls::wire;
    auto kp = *hpke::GenerateKeyPair(hpke::KemId::DHKEM_X25519_HKDF_SHA256);
    EchKeys k;
    wire::Writer w(k.config);
    w.U16(0xFE0D);
    auto len = w.Open(2);
    w.U8(configId);
    w.U16(0x0020);
    w.Vec16(kp.publicKey);
    auto suites = w.Open(2);
    w.U16(1);
    w.U16(1);
    w.Close(suites);
    w.U8(0);
    w.Vec8({reinterpret_cast<const uint8_t*>(publicName.data()), publicName.size()});
    w.U16(0);
    w.Close(len);
    wire::Writer(k.list).Vec16(k.config);
    core::tls::Bytes block;
    wire::Writer b(block);
    // The private key comes first, then the very configuration the client's list carries.
    b.Vec16(kp.privateKey);
    b.Vec16(k.config);
    k.pem = EchKeysPem(block);
    return k;
}

}  // namespace tests::support
