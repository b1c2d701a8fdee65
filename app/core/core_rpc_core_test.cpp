// The app's client, transport and native library against the real ZelkVarnelCore.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/common/log_capture.h"
#include "app/common/qt_test_support.h"
#include "app/core/core_rpc.h"
#include "app/packages/native_api/native_lib.h"
#include "platform/pipe/pipe.h"
#include "tests/support/core_client.h"

namespace app::core {
namespace {

using namespace std::chrono_literals;

// Runs the client over a real pipe, once against a peer played by hand in raw bytes and once
// against a spawned core process. Each test loads the native library, opens the binding, then
// waits for a connection before it makes a call. Calls and closings go through `Wait`, which spins
// until the deferred settles and then returns its value or throws its error. The client is closed
// before the binding it refers to.
tests::support::CoreClient::Options CoreOptions() {
    tests::support::CoreClient::Options o;
    o.binary = ZV_CORE_BINARY;
    return o;
}

// Since `get()` rethrows the failure of a settled deferred, tests can catch a call's
// CoreMethodException around `Wait`.
template <class T>
T Wait(Deferred<T> d) {
    EXPECT_TRUE(common::SpinUntil([&] { return d.done(); }));
    return d.get();
}

// The bytes of the first call as a core reads them: its length, then exactly its text.
TEST(CoreRpcClientWithTheCore, TheFirstCallLeavesAsItsLengthAndText) {
    common::TestApp();
    common::Await(
        native_api::NativeLib::instance().init(ZV_NATIVE_API_LIBRARY, native_api::NativeContentHash()));
    const std::string address = tests::support::CoreClient::NewPipeAddress();
    auto transport = desktop::IPCCoreTransport::create(address);
    desktop::DesktopCoreTransportBinding binding(transport);
    auto client = CoreRpcClient::create(binding, nullptr);
    Wait(binding.open());
    auto peer = platform::pipe::Connect(address);
    ASSERT_TRUE(peer);
    Wait(binding.waitUntilConnected(30s));

    auto answer = client->invoke(CoreMethod::getIsInit);
    const std::string text = R"({"id":"1","method":"getIsInit","arguments":null})";
    std::string wire(4 + text.size(), '\0');
    std::atomic<bool> read{false};
    // The blocking reads have a thread of their own while the test thread spins. One `Read` may
    // bring only part of the 52 bytes, so the loop goes on until the buffer is full or a read
    // fails or gives nothing. `resize` then shortens the buffer, so a broken-off read fails the
    // comparison. The test thread looks at `wire` only after the join.
    std::thread reader([&] {
        std::size_t got = 0;
        while (got < wire.size()) {
            auto r = peer->Read(wire.data() + got, wire.size() - got);
            if (!r || *r == 0) break;
            got += *r;
        }
        wire.resize(got);
        read = true;
    });
    EXPECT_TRUE(common::SpinUntil([&] { return read.load(); }));
    reader.join();
    // The text is 48 bytes long, 0x30, sent as four bytes with the lowest first. The explicit 4 is
    // needed because the literal holds zeros, at which a plain C string would end.
    EXPECT_EQ(wire, std::string("\x30\0\0\0", 4) + text);

    const std::string reply = R"({"id":"1","result":false})";
    std::string frame(4, '\0');
    // Setting one byte is enough for this 25-byte reply; the other three length bytes stay zero.
    frame[0] = static_cast<char>(reply.size());
    ASSERT_FALSE(peer->WriteAll((frame + reply).data(), frame.size() + reply.size()));
    EXPECT_EQ(Wait(answer), Json(false));
    Wait(client->close());
    Wait(binding.close());
}

TEST(CoreRpcClientWithTheCore, CallsTheRealCore) {
    common::TestApp();
    common::Await(
        native_api::NativeLib::instance().init(ZV_NATIVE_API_LIBRARY, native_api::NativeContentHash()));
    common::LogCapture logs;
    const std::string address = tests::support::CoreClient::NewPipeAddress();
    auto transport = desktop::IPCCoreTransport::create(address);
    desktop::DesktopCoreTransportBinding binding(transport);
    auto client = CoreRpcClient::create(binding, nullptr);

    Wait(binding.open());
    EXPECT_EQ(logs.texts().at(0), "[APP] IPC Ready");
    EXPECT_EQ(binding.state(), desktop::DesktopTransportState::ready);

    // The connection waiter listens before the core starts.
    auto connected = binding.waitUntilConnected(30s);
    auto pid = tests::support::CoreClient::Spawn(CoreOptions(), address);
    ASSERT_TRUE(pid);
    // The process id reported by the connection shows that the peer is the core spawned here.
    EXPECT_EQ(Wait(connected).processId, static_cast<std::uint32_t>(*pid));
    EXPECT_EQ(logs.texts().at(1), "[APP] IPC Connected: " + std::to_string(*pid));

    EXPECT_EQ(Wait(client->invoke(CoreMethod::getIsInit)), Json(false));
    // The process id in the name keeps this directory apart from those of other cores running at
    // the same time.
    const auto home = std::filesystem::temp_directory_path() / ("zv-rpc-" + std::to_string(*pid));
    std::filesystem::create_directories(home);
    EXPECT_EQ(Wait(client->invoke(CoreMethod::initVarnel, Json{{"home-dir", home.string()}, {"version", 1}})),
              Json(true));
    EXPECT_EQ(Wait(client->invoke(CoreMethod::getIsInit)), Json(true));
    // An unknown method's error answer reaches the caller.
    try {
        Wait(client->invoke(CoreMethod::updateDns));
        ADD_FAILURE();
    } catch (const CoreMethodException& e) {
        EXPECT_EQ(e.code(), "not_implemented");
    }

    // The core ends without answering: the pending call fails and the transport serves on.
    std::vector<std::string> events;
    // Listening starts before the crash, so the one disconnection it causes is recorded.
    binding.events().listen([&](const desktop::DesktopTransportEvent& e) {
        if (std::holds_alternative<desktop::TransportDisconnected>(e)) events.push_back("disconnected");
    });
    try {
        Wait(client->invoke(CoreMethod::crash));
        ADD_FAILURE();
    } catch (const CoreMethodException& e) {
        EXPECT_EQ(e.code(), "transport_disconnected");
        EXPECT_EQ(e.message(), "Core transport disconnected");
    }
    EXPECT_EQ(events, std::vector<std::string>{"disconnected"});
    EXPECT_EQ(binding.state(), desktop::DesktopTransportState::ready);
    EXPECT_TRUE(tests::support::CoreClient::WaitExit(*pid, 30s).has_value());

    bool ended = false;
    binding.frames().listen([](const std::string_view&) {}, {}, [&] { ended = true; });
    Wait(client->close());
    Wait(binding.close());
    EXPECT_TRUE(ended);
    struct stat st {};
    // The socket's name is what follows the first underscore of the address, so an address ending
    // in `_ab` gives `/tmp/ZelkVarnelCore_ab`. A failing `stat` shows that closing removed it.
    EXPECT_NE(::stat(("/tmp/ZelkVarnelCore_" + address.substr(address.find('_') + 1)).c_str(), &st), 0);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace app::core
