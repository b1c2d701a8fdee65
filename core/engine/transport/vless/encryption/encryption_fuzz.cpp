// Peer bytes through the server's handshake reader (one X25519 key and one ML-KEM-768 key, 0-RTT
// allowed, headers masked) and, when a handshake gets through, the record reader behind it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "tests/support/loopback/loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    static encryption::ServerInstancePtr servers[2] = {
        *encryption::NewServer("mlkem768x25519plus.native.600s.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"),
        *encryption::NewServer(
            "mlkem768x25519plus.random.300-600s.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8."
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-Pw"),
    };
    if (size == 0) return 0;
    const encryption::ServerInstancePtr& server = servers[data[0] & 1];
    tests::ConnPair p = tests::ConnectPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write({data + 1, size - 1});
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
