// Feeds arbitrary bytes to the configuration parser and to every handshake message decoder.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/transport/wireguard/config.h"
#include "core/engine/transport/wireguard/noise.h"
#include "core/engine/transport/wireguard/replay.h"

using namespace core::wireguard;

// Throws the input at both parser modes, at the handshake decoder whose fixed message size it
// happens to have, and at a fresh replay window. Results are discarded, so an input fails only by
// crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Key priv = GeneratePrivateKey();
    static const Key pub = *PublicKey(priv);
    static const Key peerPriv = GeneratePrivateKey();
    static const Key peerPub = *PublicKey(peerPriv);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ParseConfig(text, true);
    (void)ParseConfig(text, false);
    const std::span<const uint8_t> msg(data, size);
    if (size == kInitiationSize) (void)Handshake::OpenInitiation(priv, pub, msg);
    if (size == kResponseSize) {
        Handshake h;
        h.Init(priv, pub, peerPub, Key{});
        uint8_t init[kInitiationSize];
        // Offset 8 of a response is its receiver index; using it as our local index lets the input
        // name the pending handshake.
        if (h.CreateInitiation(LoadLE32(data + 8), init)) (void)h.ConsumeResponse(msg);
    }
    if (size == kCookieReplySize) {
        CookieGenerator g;
        g.Init(peerPub);
        uint8_t m[kInitiationSize] = {};
        // A cookie reply is tied to the last mac1 written, so one message goes out first.
        g.AddMacs(m, std::chrono::steady_clock::now());
        (void)g.ConsumeReply(msg, std::chrono::steady_clock::now());
    }
    ReplayFilter f;
    // A tail shorter than eight bytes is left out: 20 bytes give two counters.
    for (size_t i = 0; i + 8 <= size; i += 8) (void)f.Accept(LoadLE64(data + i), kRejectAfterMessages);
    return 0;
}
