// Feeds arbitrary bytes to the stack's packet input, one packet per input, and also splits an input
// into several packets so that connections live across them.

#include <cstddef>
#include <cstdint>

#include "core/engine/common/runtime/task.h"
#include "platform/netstack/netstack.h"

namespace {

class FuzzHandler final : public platform::netstack::Handler {
  public:
    void NewConnection(core::net::ConnPtr conn, core::netip::AddrPort, core::netip::AddrPort) override {
        (void)conn->CloseWrite();
    }
    void NewPacketConnection(core::net::PacketConnPtr flow, core::netip::AddrPort,
                             core::netip::AddrPort) override {
        (void)flow->Close();
    }
};

core::runtime::Task<void> RunOne(const uint8_t* data, size_t size) {
    static platform::netstack::StackPtr stack = [] {
        platform::netstack::Options o;
        o.mtu = 1500;
        o.output = [](std::span<const uint8_t>) {};
        o.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(1000)); };
        return platform::netstack::NewStack(std::move(o), std::make_shared<FuzzHandler>()).Value();
    }();
    // The same packets to a tunnel end, which takes only what is for its own addresses.
    static platform::netstack::StackPtr tunnelEnd = [] {
        platform::netstack::Options o;
        o.mtu = 1500;
        o.localPrefixes = {core::netip::ParsePrefix("10.0.0.2/32").Value(), core::netip::ParsePrefix("fd00::2/128").Value()};
        o.output = [](std::span<const uint8_t>) {};
        o.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(1000)); };
        return platform::netstack::NewStack(std::move(o), std::make_shared<FuzzHandler>()).Value();
    }();
    // Two bytes of length before each packet; what is left at the end is one more packet.
    while (size >= 2) {
        size_t n = size_t(data[0]) << 8 | data[1];
        data += 2;
        size -= 2;
        if (n > size) n = size;
        stack->Input({data, n});
        tunnelEnd->Input({data, n});
        data += n;
        size -= n;
    }
    stack->Flush();
    stack->Tick();
    tunnelEnd->Flush();
    tunnelEnd->Tick();
    co_return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    core::runtime::RunSync(RunOne(data, size));
    return 0;
}
