// getIsInit round trips against the real core: through the app's client, transport and native
// library, and, in the same run, through the tests' plain app-role client (a blocking socket and a
// reader thread); at 1 and 64 calls in flight. Then one call of 64 MiB through the app's chain:
// the time to its answer and the peak resident memory it adds, against the frame's size.
// Every answer counted is checked.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/core_rpc.h"
#include "app/packages/native_api/native_lib.h"
#include "tests/support/core_client.h"

namespace {

namespace common = app::common;
namespace native_api = app::native_api;
namespace core = app::core;

void EnsureApp() {
    static int argc = 1;
    static char name[] = "app_ipc_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static const bool loaded = [] {
        auto init =
            native_api::NativeLib::instance().init(ZV_NATIVE_API_LIBRARY, native_api::NativeContentHash());
        while (!init.isFinished()) QCoreApplication::processEvents();
        init.waitForFinished();
        return true;
    }();
    (void)loaded;
}

// Runs the loop as the app does: asleep until an answer is posted to it.
template <class F>
void SpinUntil(F done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// The app's chain to a core of its own.
struct AppChain {
    std::string address = tests::support::CoreClient::NewPipeAddress();
    std::shared_ptr<core::desktop::IPCCoreTransport> transport =
        core::desktop::IPCCoreTransport::create(address);
    core::desktop::DesktopCoreTransportBinding binding{transport};
    std::shared_ptr<core::CoreRpcClient> client = core::CoreRpcClient::create(binding, nullptr);
    pid_t pid = -1;
    AppChain() {
        auto opened = binding.open();
        SpinUntil([&] { return opened.done(); });
        auto connected = binding.waitUntilConnected(std::chrono::seconds(30));
        tests::support::CoreClient::Options o;
        o.binary = ZV_CORE_BINARY;
        pid = *tests::support::CoreClient::Spawn(o, address);
        SpinUntil([&] { return connected.done(); });
        connected.get();
    }
    ~AppChain() {
        auto c = client->close();
        auto b = binding.close();
        SpinUntil([&] { return b.done(); });
        tests::support::CoreClient::WaitExit(pid, std::chrono::seconds(30));
    }
};

void AppClient(benchmark::State& st) {
    EnsureApp();
    AppChain chain;
    const int inFlight = static_cast<int>(st.range(0));
    std::int64_t calls = 0;
    for (auto _ : st) {
        std::vector<common::Deferred<std::optional<common::Json>>> pending;
        for (int i = 0; i < inFlight; ++i)
            pending.push_back(chain.client->invoke(core::CoreMethod::getIsInit));
        for (auto& p : pending) {
            SpinUntil([&] { return p.done(); });
            if (p.get() != common::Json(false)) st.SkipWithError("wrong answer");
        }
        calls += inFlight;
    }
    st.SetItemsProcessed(calls);
}

void PlainClient(benchmark::State& st) {
    tests::support::CoreClient::Options o;
    o.binary = ZV_CORE_BINARY;
    auto client = tests::support::CoreClient::Start(o);
    if (!client) {
        st.SkipWithError("core did not start");
        return;
    }
    auto& c = **client;
    const int inFlight = static_cast<int>(st.range(0));
    std::int64_t next = 0, calls = 0;
    for (auto _ : st) {
        std::vector<std::string> ids;
        for (int i = 0; i < inFlight; ++i) {
            ids.push_back("p" + std::to_string(++next));
            c.SendFrame(R"({"id":")" + ids.back() + R"(","method":"getIsInit","arguments":null})");
        }
        for (const auto& id : ids) {
            auto answer = c.WaitAnswer(id, std::chrono::seconds(30));
            if (!answer || (*answer)["result"] != false) st.SkipWithError("wrong answer");
        }
        calls += inFlight;
    }
    st.SetItemsProcessed(calls);
}

std::size_t PeakResidentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

void LargeCall(benchmark::State& st) {
    EnsureApp();
    AppChain chain;
    // The largest argument whose call still fits one frame.
    const std::size_t frame = 67108864;
    const std::string overhead =
        R"({"id":"1","method":"sideLoadExternalProvider","arguments":{"providerName":"none","data":""}})";
    for (auto _ : st) {
        st.PauseTiming();
        common::Json argument = {{"providerName", "none"},
                                 {"data", std::string(frame - overhead.size() - 16, 'a')}};
        const std::size_t before = PeakResidentBytes();
        st.ResumeTiming();
        auto answer = chain.client->invoke(core::CoreMethod::sideLoadExternalProvider, std::move(argument));
        SpinUntil([&] { return answer.done(); });
        st.PauseTiming();
        // The core knows no such provider: its error answer is the check that the call arrived.
        try {
            answer.get();
            st.SkipWithError("the large call had no error answer");
        } catch (const core::CoreMethodException& e) {
            if (e.code() != "provider_not_found") st.SkipWithError(e.what());
        }
        st.counters["peak_over_frame"] = double(PeakResidentBytes() - before) / double(frame);
        st.ResumeTiming();
    }
}

BENCHMARK(AppClient)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(PlainClient)->Arg(1)->Arg(64)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LargeCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
