// Peer bytes through the codec's readers. The first byte picks the form: a UDP request for
// ParseUDPRequest; a server datagram for ReadPacket; raw bytes for the version 4 frame reader; or
// frames sealed here from the input (header fields, padding and payload as given), so the reader's
// checks behind the authentication are reached.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/snell/snell.h"
#include "tests/support/memory_pair.h"

namespace {

using namespace core;

constexpr uint8_t kPsk[] = {'f', 'u', 'z', 'z'};

// Frames from the input: each takes 7 header bytes, then as many padding and payload bytes as the
// header announces (zeros past the input's end); bodies too large to send stop the list.
std::vector<uint8_t> sealedFrames(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out(snell::SaltSize, 0x5a);
    Result<std::array<uint8_t, 32>> key = snell::KDF(kPsk, std::span(out).first(snell::SaltSize));
    shadowaead::Sealer s;
    s.aead = shadowaead::NewAEAD(shadowaead::AeadKind::AES128GCM, std::span(*key).first(16));
    size_t at = 0;
    auto take = [&](size_t n) {
        std::vector<uint8_t> b(n, 0);
        for (size_t i = 0; i < n && at < size; ++i) b[i] = data[at++];
        return b;
    };
    while (at < size) {
        std::vector<uint8_t> head = take(snell::V4HeaderSize);
        const size_t p = size_t(head[3]) << 8 | head[4];
        const size_t l = size_t(head[5]) << 8 | head[6];
        head.resize(head.size() + shadowaead::kTagSize);
        s.Seal(head.data(), snell::V4HeaderSize, head.data());
        out.insert(out.end(), head.begin(), head.end());
        if (l == 0 || p + l > 2 * snell::MaxPayload + 2) break;
        std::vector<uint8_t> padding = take(p), sealed = take(l);
        sealed.resize(l + shadowaead::kTagSize);
        s.Seal(sealed.data(), l, sealed.data());
        snell::SwapV4Padding(padding, sealed);
        out.insert(out.end(), padding.begin(), padding.end());
        out.insert(out.end(), sealed.begin(), sealed.end());
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t form = data[0] % 4;
    ++data, --size;
    if (form == 0) {
        Result<snell::UDPRequest> req = snell::ParseUDPRequest({data, size});
        if (req) (void)req->payload.size();
        return 0;
    }
    std::vector<uint8_t> wire =
        form == 3 ? sealedFrames(data, size) : std::vector<uint8_t>(data, data + size);
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write(wire);
        (void)p.client->CloseWrite();
        std::vector<uint8_t> b(snell::MaxPayload);
        if (form == 1) {
            for (int i = 0; i < 64; ++i) {
                snell::ReadPacketResult r = co_await snell::ReadPacket(*p.server, b);
                if (r.err) break;
            }
            co_return;
        }
        snell::V4Conn reader(p.server, kPsk);
        for (int i = 0; i < 256; ++i) {
            net::IoResult r = co_await reader.Read(b);
            if (r.err) break;
        }
    });
    (void)p.client->Close();
    (void)p.server->Close();
    return 0;
}
