// The transport's typed-frame handler and the RPC client's decoding of data frames over outside
// bytes: each input is a series of frames, each a length byte and that many bytes, fed to a
// transport that has two calls pending.

#include <cstddef>
#include <cstdint>

#include "app/common/fake_clock.h"
#include "app/common/log.h"
#include "app/core/core_rpc.h"
#include "app/core/desktop/fake_ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace app;
    static const bool quiet = [] {
        common::commonPrint.setOutput([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    common::FakeClock clock;
    auto native = std::make_shared<core::desktop::FakeIpc>();
    core::desktop::DesktopCoreTransportBinding binding(
        core::desktop::IPCCoreTransport::create("\\\\.\\pipe\\ZelkVarnelCore_fuzz", native, clock));
    auto client = core::CoreRpcClient::create(
        binding, [](const common::Json&) {}, clock);
    binding.open();
    native->feed(std::string_view("\0\x01", 1));
    native->feed(std::string_view("\x01\x07\0\0\0", 5));
    client->invoke(core::CoreMethod::getIsInit);
    client->invoke(core::CoreMethod::getProxies, nullptr, std::chrono::seconds(5));
    std::size_t at = 0;
    while (at < size) {
        const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
        native->feed(std::string_view(reinterpret_cast<const char*>(data + at + 1), n));
        at += n + 1;
    }
    clock.advance(std::chrono::seconds(300));
    client->close();
    binding.close();
    return 0;
}
