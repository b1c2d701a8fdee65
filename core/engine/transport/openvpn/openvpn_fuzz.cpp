// Feeds arbitrary bytes to the control packet decoder (plain, tls-auth, tls-crypt, tls-crypt-v2),
// the key-method-2 server record parser, the push reply parser, the data packet decryptors and the
// TCP length framing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/transport/openvpn/client.h"
#include "core/engine/transport/openvpn/data.h"
#include "core/engine/transport/openvpn/keymethod.h"
#include "core/engine/transport/openvpn/push.h"
#include "core/engine/transport/openvpn/wrap.h"

using namespace core::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Bytes key(256, 0x5A);
    static const auto tlsAuth = *NewTLSAuth(key, "1");
    static const auto tlsCrypt = *NewTLSCrypt(key, true);
    static const auto tlsCryptV2 = *NewTLSCryptV2(key, Bytes(16, 1));
    const ByteView in(data, size);
    (void)DecodeControlPacket(nullptr, in);
    (void)DecodeControlPacket(tlsAuth.get(), in);
    (void)DecodeControlPacket(tlsCrypt.get(), in);
    (void)DecodeControlPacket(tlsCryptV2.get(), in);
    (void)RecordComplete(in);
    (void)ParseServerKeyMethod2RecordConsumed(in);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parsePushReplyInner(text);
    (void)controlMessageError(in);
    (void)lzo1xDecompressSafe(in, 2048);
    (void)ParseTCPFrameLength(in);
    KeyMaterial km;
    km.SendCipherKey = km.RecvCipherKey = Bytes(32, 3);
    km.SendHMACKey = km.RecvHMACKey = Bytes(64, 4);
    for (const char* cipher : {"AES-256-GCM", "CHACHA20-POLY1305", "AES-256-CBC"}) {
        auto dc = NewDataChannel(&km, cipher, "SHA256", kNoPeerID, 0);
        if (dc) (void)(*dc)->Decrypt(in);
    }
    return 0;
}
