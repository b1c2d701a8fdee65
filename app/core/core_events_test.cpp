// Core event batches read and handed to the listeners.

#include "app/core/core_events.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/log_capture.h"
#include "app/enum/errors.h"

namespace app::core {
namespace events_test {
namespace {

struct Recorder : CoreEventListener {
    std::vector<std::string> seen;
    bool failLoaded = false;
    void onLog(const models::Log& l) override { seen.push_back("log " + l.payload); }
    void onDelay(const models::Delay& d) override {
        seen.push_back("delay " + d.name + " " + (d.value ? std::to_string(*d.value) : "none"));
    }
    void onRequest(const models::TrackerInfo& t) override { seen.push_back("request " + t.id); }
    void onLoaded(const std::string& name) override {
        if (failLoaded) throw std::runtime_error("listener failed");
        seen.push_back("loaded " + name);
    }
    void onCrash(const std::string& message) override { seen.push_back("crash " + message); }
    void onGeoUpdate(const Json& data) override { seen.push_back("geo " + data.value("type", "")); }
};

// Runs what the manager posts when the test says.
struct Manual {
    std::vector<std::function<void()>> posted;
    CoreEventManager manager{[this](std::function<void()> f) { posted.push_back(std::move(f)); }};
    void run() {
        auto now = std::move(posted);
        posted.clear();
        for (auto& f : now) f();
    }
};

TEST(CoreEvents, ReadsBatchesOfAnyShape) {
    struct Case {
        const char* batch;
        std::vector<std::string> types;
        std::size_t errorLines;
    };
    const Case cases[] = {
        {R"([{"type":"unknown","data":1},{"type":"log","data":{"LogLevel":"info","Payload":"a"}}])",
         {"log"},
         1},
        {R"({"type":"loaded","data":"p"})", {"loaded"}, 0},
        {"null", {}, 0},
        {"7", {}, 0},
        {R"([1,"x",null,[],{"type":"crash","data":"gone"}])", {"crash"}, 0},
        {R"([{"data":1},{"type":5}])", {}, 2},
    };
    for (const auto& c : cases) {
        common::LogCapture logs;
        const auto events = coreEventsFromData(common::ParseJson(c.batch));
        std::vector<std::string> types;
        for (const auto& e : events) types.emplace_back(enums::NameOf(e.type));
        EXPECT_EQ(types, c.types) << c.batch;
        std::size_t errors = 0;
        for (const auto& l : logs.lines) {
            if (l.text.find("[APP] Unable to parse Core event: ") == 0 && l.level == enums::LogLevel::error)
                ++errors;
        }
        EXPECT_EQ(errors, c.errorLines) << c.batch;
        EXPECT_EQ(logs.lines.size(), c.errorLines) << c.batch;
    }
}

TEST(CoreEvents, DispatchesOnALaterTurnToEveryListener) {
    common::LogCapture logs;
    Manual m;
    Recorder first, second;
    m.manager.addListener(&first);
    m.manager.addListener(&second);
    m.manager.sendBatch(common::ParseJson(R"([
        {"type":"log","data":{"LogLevel":"error","Payload":"bad"}},
        {"type":"delay","data":{"name":"p","url":"u","value":12}},
        {"type":"delay","data":{"name":"q","url":"u"}},
        {"type":"loaded","data":5},
        {"type":"loaded","data":"prov"},
        {"type":"request","data":{"id":"x"}},
        {"type":"geoUpdate","data":{"type":"MMDB","updating":true}}])"));
    EXPECT_TRUE(first.seen.empty());
    first.failLoaded = true;
    m.run();
    EXPECT_EQ(first.seen, (std::vector<std::string>{"log bad", "delay p 12", "delay q none", "geo MMDB"}));
    EXPECT_EQ(second.seen,
              (std::vector<std::string>{"log bad", "delay p 12", "delay q none", "loaded prov", "geo MMDB"}));
    std::vector<std::string> lines;
    for (const auto& l : logs.texts()) lines.push_back(l.substr(0, l.find(':', 6)));
    // Wrong data for each listener, the failing listener, and the request for both.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "[APP] Unable to dispatch Core event loaded", "[APP] Unable to dispatch Core event loaded",
                  "[APP] Unable to dispatch Core event loaded", "[APP] Unable to dispatch Core event request",
                  "[APP] Unable to dispatch Core event request"}));

    // A removed listener hears nothing more; without listeners events are dropped.
    m.manager.removeListener(&first);
    m.manager.removeListener(&second);
    m.manager.sendEvent(
        models::CoreEvent::fromJson(common::ParseJson(R"({"type":"crash","data":"core done"})")));
    m.run();
    EXPECT_EQ(second.seen.size(), 5u);
    m.manager.addListener(&second);
    m.manager.sendEvent(
        models::CoreEvent::fromJson(common::ParseJson(R"({"type":"crash","data":"core done"})")));
    m.run();
    EXPECT_EQ(second.seen.back(), "crash core done");
}

TEST(CoreEvents, AFloodIsBoundedAndCounted) {
    common::LogCapture logs;
    Manual m;
    Recorder r;
    m.manager.addListener(&r);
    Json batch = Json::array();
    for (int i = 0; i < 100000; ++i) batch.push_back(Json{{"type", "loaded"}, {"data", "p"}});
    m.manager.sendBatch(batch);
    m.run();
    EXPECT_EQ(r.seen.size(), CoreEventManager::kMaxQueued);
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                                "[APP] Core event queue is full; dropping events",
                                "[APP] Dropped " + std::to_string(100000 - CoreEventManager::kMaxQueued) +
                                    " Core events"}));
    // Deep nesting is refused where the frame is read, before any event is made.
    std::string deep(100000, '[');
    EXPECT_THROW(common::ParseJson(deep), enums::FormatError);
}

}  // namespace
}  // namespace events_test
}  // namespace app::core
