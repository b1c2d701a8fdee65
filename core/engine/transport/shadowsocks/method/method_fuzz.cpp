// The servers' first-packet readers: the AEAD and 2022 request readers and the stream-cipher target
// reader over a connection that replays the input, and the datagram readers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/shadowsocks/core/core.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "tests/support/replay_conn.h"

namespace {

using namespace core;

// Reads at most 16 times, 1024 bytes at a time, so an accepted request also has its later data
// chunks decoded while the work per input stays bounded. A read error, such as the end of the
// replayed input, stops it sooner.
class Sink final : public ssmethod::ServiceHandler {
  public:
    runtime::Task<void> NewConnection(net::ConnPtr conn, socks5::Addr, net::AddrPtr, std::string) override {
        std::vector<uint8_t> b(1024);
        for (int i = 0; i < 16; ++i) {
            if ((co_await conn->Read(b)).err) break;
        }
    }
    void NewPacket(buf::Buffer, socks5::Addr, net::AddrPtr, std::string,
                   ssmethod::PacketReplierPtr) override {}
};

struct Services {
    std::vector<ssmethod::ServicePtr> list;
    shadowsocks::CipherPtr stream;
    Services() {
        auto sink = std::make_shared<Sink>();
        std::string key16 = base64::Encode(base64::Encoding::kStd, std::string(16, 'k'));
        std::string key32 = base64::Encode(base64::Encoding::kStd, std::string(32, 'k'));
        // A constant clock makes the verdict on a timestamp depend on the input bytes and not on
        // the time of the run.
        ssmethod::Clock fixed = [] { return int64_t(1700000000); };
        list.push_back(*ssmethod::NewService("aes-128-gcm", "pw", {}, fixed, sink));
        list.push_back(*ssmethod::NewService("2022-blake3-aes-128-gcm", key16, {{"u", key16}}, fixed, sink));
        list.push_back(*ssmethod::NewService("2022-blake3-chacha20-poly1305", key32, {}, fixed, sink));
        list.push_back(*ssmethod::NewService("none", "", {}, fixed, sink));
        stream = *shadowsocks::PickCipher("chacha20-ietf", {}, "pw");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built on the first call and kept, so key decoding is not repeated per input.
    static Services services;
    if (size < 2) return 0;
    // The remainder picks a service, and one value past the list picks the stream cipher: with
    // four services, 7 % 5 = 2 is the ChaCha20 one and 9 % 5 = 4 the cipher.
    size_t which = data[0] % (services.list.size() + 1);
    bool packet = data[1] & 1;
    std::vector<uint8_t> input(data + 2, data + size);
    runtime::RunSync([&]() -> runtime::Task<void> {
        auto raw = std::make_shared<tests::support::ReplayConn>(input);
        if (which == services.list.size()) {
            net::ConnPtr c = services.stream->StreamConn(raw);
            (void)co_await socks5::ReadAddr0(*c);
        } else if (packet) {
            // The extra byte keeps the requested size above zero when the input was just the two
            // selector bytes.
            buf::Buffer b = buf::Buffer::NewSize(input.size() + 1);
            b.Write(input);
            (void)services.list[which]->NewPacket(nullptr, std::move(b), nullptr);
        } else {
            (void)co_await services.list[which]->NewConnection(raw, nullptr);
        }
    });
    return 0;
}
