// Core event batches from outside bytes: parsed as the RPC client parses a frame, read into
// events, and dispatched with the per-type decoding to a listener.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/common/log.h"
#include "app/core/core_events.h"

namespace {

struct Quiet : app::core::CoreEventListener {
    void onLog(const app::models::Log&) override {}
    void onDelay(const app::models::Delay&) override {}
    void onRequest(const app::models::TrackerInfo&) override {}
    void onLoaded(const std::string&) override {}
    void onCrash(const std::string&) override {}
    void onGeoUpdate(const app::common::Json&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace app;
    static const bool quiet = [] {
        common::commonPrint.setOutput([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    common::Json batch;
    try {
        batch = common::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    std::vector<std::function<void()>> posted;
    core::CoreEventManager manager([&](std::function<void()> f) { posted.push_back(std::move(f)); });
    Quiet listener;
    manager.addListener(&listener);
    manager.sendBatch(batch);
    while (!posted.empty()) {
        auto now = std::move(posted);
        posted.clear();
        for (auto& f : now) f();
    }
    return 0;
}
