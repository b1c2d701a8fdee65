// Peer bytes through the server's handshake reader and, when a handshake gets through, the record
// reader behind it. The first byte chooses: raw bytes to a server with two keys and masked headers,
// or a hello built here for a one-key server, so that the bytes get past the key chain: a random
// iv and a fixed client key, then the input's chunks ([2-byte length][bytes] each), sealed like a
// client's messages when asked. A chunk of 1216 bytes may carry a valid encapsulation key.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "tests/support/memory_pair.h"

namespace {

using namespace core;

constexpr uint8_t kRaw = 0x80, kSeal = 1, kChaCha = 2, kValidKey = 4;

struct Fixture {
    encryption::ServerInstancePtr twoKeys = *encryption::NewServer(
        "mlkem768x25519plus.random.300-600s.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8."
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-Pw");
    encryption::ServerInstancePtr oneKey =
        *encryption::NewServer("mlkem768x25519plus.native.600s.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    crypto::EcdhKey client =
        *crypto::EcdhKey::FromPrivate(crypto::Curve::X25519, std::vector<uint8_t>(32, 7));
    std::vector<uint8_t> nfsKey = *client.Ecdh(oneKey->NfsPKeysBytes[0]);
    std::vector<uint8_t> ek = mlkem::DecapsulationKey::FromSeed(std::array<uint8_t, 64>{}).EncapsulationKey();
};

std::vector<uint8_t> buildHello(const Fixture& f, uint8_t flags, const uint8_t* data, size_t size) {
    std::vector<uint8_t> out = crypto::RandomBytes(16);
    const std::vector<uint8_t> iv = out;
    out.insert(out.end(), f.client.PublicKey().begin(), f.client.PublicKey().end());
    encryption::AEAD aead = encryption::NewAEAD(iv, f.nfsKey, !(flags & kChaCha));
    for (size_t pos = 0; pos + 2 <= size;) {
        const size_t n = std::min((size_t(data[pos]) << 8 | data[pos + 1]), size - pos - 2);
        std::vector<uint8_t> chunk(data + pos + 2, data + pos + 2 + n);
        pos += 2 + n;
        if ((flags & kValidKey) && chunk.size() == 1216) std::copy(f.ek.begin(), f.ek.end(), chunk.begin());
        if (flags & kSeal) {
            chunk.resize(chunk.size() + crypto::kAeadTagSize);
            aead.Seal(chunk.data(), nullptr, {chunk.data(), n}, {});
        }
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    const std::vector<uint8_t> input = (flags & kRaw) ? std::vector<uint8_t>(data + 1, data + size)
                                                      : buildHello(f, flags, data + 1, size - 1);
    const encryption::ServerInstancePtr& server = (flags & kRaw) ? f.twoKeys : f.oneKey;
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write(input);
        (void)p.client->CloseWrite();
        std::vector<uint8_t> capture;
        Result<encryption::CommonConnPtr> c = co_await server->Handshake(p.server, &capture);
        if (!c) co_return;
        std::vector<uint8_t> b(512);
        for (int i = 0; i < 64; ++i) {
            if ((co_await (*c)->Read(b)).err) break;
        }
    });
    (void)p.client->Close();
    (void)p.server->Close();
    return 0;
}
