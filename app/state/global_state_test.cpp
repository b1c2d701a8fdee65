// The global state's runners and fields.

#include "app/state/global_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/log_capture.h"
#include "app/core/core_rpc.h"
#include "app/state/test_dialogs.h"

namespace app::state {

namespace {

using Shown = TestDialogs::Shown;

std::function<Deferred<int>()> Failing(std::exception_ptr e) {
    return [e] { return Deferred<int>::failed(e); };
}

TEST(GlobalState, SafeRunReportsFailuresByKind) {
    struct Case {
        std::exception_ptr error;
        bool silence;
        std::optional<std::string> title;
        Shown shown;
    };
    const Case cases[] = {
        {std::make_exception_ptr(core::CoreMethodException("core_error", "x")),
         true,
         {},
         {"notice", "x", "error"}},
        {std::make_exception_ptr(core::CoreMethodException("core_error", "x")),
         false,
         {},
         {"dialog", "x", "Tip"}},
        {std::make_exception_ptr(core::CoreMethodException("core_error", "x")),
         false,
         "Apply",
         {"dialog", "x", "Apply"}},
        {std::make_exception_ptr(core::CoreMethodException("request_error", "timeout")),
         true,
         {},
         {"notice", "Unknown network error", "error"}},
        {std::make_exception_ptr(core::CoreMethodException("request_bad_response", "404 Not Found")),
         true,
         {},
         {"notice", "Network error, please check your connection and try again", "error"}},
        {std::make_exception_ptr(std::runtime_error("disk full")),
         true,
         {},
         {"notice", "disk full", "error"}},
    };
    for (const auto& c : cases) {
        resetGlobalState();
        std::vector<Shown> shown;
        setDialogs(std::make_unique<TestDialogs>(shown));
        common::LogCapture logs;
        int starts = 0, ends = 0;
        auto out = globalState().safeRun<int>(Failing(c.error),
                                              {c.silence, c.title, [&] { ++starts; }, [&] { ++ends; }});
        ASSERT_TRUE(out.done());
        EXPECT_EQ(out.get(), std::nullopt);
        EXPECT_EQ(shown, std::vector<Shown>{c.shown});
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(ends, 1);
        ASSERT_EQ(logs.lines.size(), 1u);
        EXPECT_EQ(logs.lines[0].level, enums::LogLevel::warning);
        if (c.title) {
            EXPECT_EQ(logs.lines[0].text.rfind("[APP] " + *c.title + " ===> ", 0), 0u) << logs.lines[0].text;
        }
    }
    setDialogs(nullptr);
}

TEST(GlobalState, SafeRunHandsOverTheResult) {
    resetGlobalState();
    std::vector<Shown> shown;
    setDialogs(std::make_unique<TestDialogs>(shown));
    Deferred<int> later;
    auto out = globalState().safeRun<int>([later] { return later; });
    EXPECT_FALSE(out.done());
    later.complete(7);
    EXPECT_EQ(out.get(), 7);
    // A task that throws before it yields anything is a failure like another.
    auto thrown = globalState().safeRun<int>([]() -> Deferred<int> { throw std::runtime_error("at once"); });
    EXPECT_EQ(thrown.get(), std::nullopt);
    EXPECT_EQ(shown, (std::vector<Shown>{{"notice", "at once", "error"}}));
    setDialogs(nullptr);
}

TEST(GlobalState, LoadingRunMarksItsTagWhileTheTaskRuns) {
    for (bool fails : {false, true}) {
        resetGlobalState();
        std::vector<Shown> shown;
        setDialogs(std::make_unique<TestDialogs>(shown));
        common::LogCapture logs;
        Deferred<int> task;
        auto out = globalState().loadingRun<int>([task] { return task; }, "geo_resource_MMDB");
        EXPECT_TRUE(globalState().loading.isLoading("geo_resource_MMDB"));
        if (fails) {
            task.fail(std::make_exception_ptr(core::CoreMethodException("core_error", "y")));
            EXPECT_EQ(shown, (std::vector<Shown>{{"dialog", "y", "Tip"}}));
        } else {
            task.complete(1);
        }
        EXPECT_TRUE(out.done());
        EXPECT_FALSE(globalState().loading.isLoading("geo_resource_MMDB"));
    }
    setDialogs(nullptr);
}

TEST(GlobalState, FieldsSetOnceAndTheUserAgent) {
    resetGlobalState();
    GlobalState& g = globalState();
    EXPECT_THROW(g.appEnv.get(), enums::StateError);
    g.appEnv.set("stable");
    EXPECT_THROW(g.appEnv.set("stable"), enums::StateError);
    EXPECT_FALSE(g.canCrashCore());
    g.packageInfo.set({"zelk-varnel", "zelk-varnel", "1.2.3", "4"});
    EXPECT_THROW(g.packageInfo.set({}), enums::StateError);
    EXPECT_THROW(g.container.get(), enums::StateError);

    EXPECT_EQ(g.ua().rfind("zelk-varnel/v1.2.3 ", 0), 0u);
    EXPECT_NE(g.ua().find(" Platform/windows"), std::string::npos);
    g.globalUa = [] { return std::string("   "); };
    EXPECT_EQ(g.ua().rfind("zelk-varnel/v1.2.3 ", 0), 0u);
    g.globalUa = [] { return std::string("  mine/1 "); };
    EXPECT_EQ(g.ua(), "mine/1");
}

TEST(GlobalState, LogLinesEnterTheRingOnlyOnceAttached) {
    resetGlobalState();
    std::vector<std::string> printed;
    common::commonPrint.setOutput([&](const std::string& line) { printed.push_back(line); });
    common::commonPrint.setRing({});
    common::commonPrint.log("before");
    std::vector<std::string> ring;
    globalState().setAttached(
        [&](enums::LogLevel, const std::string& text, const std::string&) { ring.push_back(text); });
    common::commonPrint.log("after");
    EXPECT_EQ(printed.size(), 2u);
    EXPECT_EQ(ring.size(), 1u);
    EXPECT_NE(ring[0].find("after"), std::string::npos);
    EXPECT_TRUE(globalState().isAttached());
    common::commonPrint.setRing({});
    common::commonPrint.setOutput({});
}

}  // namespace
}  // namespace app::state
