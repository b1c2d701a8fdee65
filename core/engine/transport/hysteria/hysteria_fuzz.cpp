// Peer bytes through Hysteria v1's readers. The first byte picks the form: datagrams (length-prefixed)
// through the UDP message reader and one reassembler; one packet through XPlus unwrapping; datagrams
// through the wechat-video socket (header, then XPlus or none); a stream through one of the four
// hello and request readers; or a port list.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/hysteria/obfs.h"
#include "core/engine/transport/hysteria/protocol.h"
#include "tests/support/memory_pair.h"

namespace {

using namespace core;

// Hands out the fuzzer's datagrams, then ends.
class feedPacketConn final : public net::PacketConn {
  public:
    explicit feedPacketConn(std::deque<std::vector<uint8_t>> packets) : packets_(std::move(packets)) {}
    runtime::Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override {
        if (packets_.empty()) co_return net::ReadFromResult{0, nullptr, net::ErrClosed};
        std::vector<uint8_t> d = std::move(packets_.front());
        packets_.pop_front();
        const size_t n = std::min(d.size(), p.size());
        std::copy_n(d.begin(), n, p.begin());
        co_return net::ReadFromResult{n, nullptr, {}};
    }
    runtime::Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr&) override {
        co_return net::IoResult{p.size(), {}};
    }
    Error Close() override { return {}; }
    net::AddrPtr LocalAddr() const override { return nullptr; }
    Error SetReadDeadline(net::Deadline) override { return {}; }
    Error SetWriteDeadline(net::Deadline) override { return {}; }

  private:
    std::deque<std::vector<uint8_t>> packets_;
};

std::deque<std::vector<uint8_t>> splitDatagrams(const uint8_t* data, size_t size) {
    std::deque<std::vector<uint8_t>> out;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = std::min<size_t>(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        out.emplace_back(data + at + 2, data + at + 2 + n);
        at += 2 + n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (log::SetLevel(log::LogLevel::kSilent), true);  // a line per wechat socket
    (void)quiet;
    if (size == 0) return 0;
    const uint8_t form = data[0] % 8;
    ++data, --size;
    static const hysteria::ObfuscatorPtr xplus = hysteria::NewXPlusObfuscator("fuzz key");
    switch (form) {
        case 0: {
            hysteria::Defragger defrag;
            for (auto& d : splitDatagrams(data, size)) {
                auto m = hysteria::UnpackUDPMessage(d);
                if (m) (void)defrag.Feed(std::move(*m));
            }
            return 0;
        }
        case 1: {
            std::vector<uint8_t> out(65535);
            (void)xplus->Deobfuscate({data, size}, out);
            return 0;
        }
        case 2:
        case 3: {
            auto pc = hysteria::NewObfsWeChatUDPConn(
                std::make_shared<feedPacketConn>(splitDatagrams(data, size)), form == 2 ? xplus : nullptr);
            runtime::RunSync([&]() -> runtime::Task<void> {
                std::vector<uint8_t> buf(1500);
                for (;;) {
                    net::ReadFromResult r = co_await pc->ReadFrom(buf);
                    if (r.n > buf.size()) __builtin_trap();
                    if (r.err) break;
                }
            });
            return 0;
        }
        case 7:
            (void)hysteria::ParsePorts(std::string_view(reinterpret_cast<const char*>(data), size));
            return 0;
        default:
            break;
    }
    std::vector<uint8_t> wire(data, data + size);
    tests::support::MemoryConnPair p = tests::support::MemoryPair();
    runtime::RunSync([&]() -> runtime::Task<void> {
        (void)co_await p.client->Write(wire);
        (void)p.client->CloseWrite();
        for (int i = 0; i < 8; ++i) {
            bool ok = false;
            if (form == 4) {
                ok = bool(co_await hysteria::ReadServerHello(*p.server));
            } else if (form == 5) {
                ok = bool(co_await hysteria::ReadServerResponse(*p.server));
            } else if (i % 2 == 0) {
                ok = bool(co_await hysteria::ReadClientHello(*p.server));
            } else {
                ok = bool(co_await hysteria::ReadClientRequest(*p.server));
            }
            if (!ok) break;
        }
    });
    return 0;
}
