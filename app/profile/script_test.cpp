// The script override through the native library's JavaScript engine: results and failures.

#include "app/profile/script.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/common/log.h"
#include "app/common/qt_test_support.h"
#include "app/enum/errors.h"
#include "app/profile/test_support.h"

namespace app::profile {
namespace {

using common::MessageException;

// Gives the message of a MessageException. Another exception type, such as FormatError, passes
// through and fails the calling test, and a script that succeeds yields "no failure", which
// matches none of the expected texts.
std::string FailureOf(const std::string& script, Json config, ScriptEvaluator& evaluator) {
    common::TestApp();
    try {
        _handleEvaluate(script, std::move(config), evaluator);
    } catch (const MessageException& e) {
        return e.what();
    }
    return "no failure";
}

TEST(Script, RunsMainOverTheConfiguration) {
    testing::InitNativeLib();
    NativeScriptEvaluator js;
    // The template returns the configuration as it came, with the providers mapping it always has.
    EXPECT_EQ(_handleEvaluate(kScriptTemplate, Json{{"mode", "rule"}}, js),
              (Json{{"mode", "rule"}, {"proxy-providers", Json::object()}}));
    const char* script =
        "function main(config) {\n"
        "  config.proxies = config.proxies.filter(p => p.port !== 1);\n"
        "  config['proxy-providers'].extra = { type: 'inline', payload: [] };\n"
        "  return config;\n"
        "}";
    // The providers start as an explicit null. The script assigns a property on them, which would
    // throw a TypeError in JavaScript if the null were not replaced by an empty mapping first.
    Json out = _handleEvaluate(script,
                               Json{{"proxies", {{{"name", "a"}, {"port", 1}}, {{"name", "b"}, {"port", 2}}}},
                                    {"proxy-providers", nullptr}},
                               js);
    // The filter drops the proxy with port 1. The outermost braces make a list, whose one element
    // is the object with name and port.
    EXPECT_EQ(out["proxies"], (Json{{{"name", "b"}, {"port", 2}}}));
    EXPECT_EQ(out["proxy-providers"]["extra"]["type"], "inline");
}

TEST(Script, FailuresCarryTheirText) {
    testing::InitNativeLib();
    NativeScriptEvaluator js;
    struct Case {
        const char* script;
        const char* expected;  // a part of the message
    };
    // An array, a text and undefined share one message because the check is on the result's shape,
    // not on how the script ran. The last script recurses without end and must come back as the
    // engine's RangeError, not take the process down with a stack overflow.
    const Case cases[] = {
        {"const main = () => { throw new Error('bad profile'); }", "bad profile"},
        {"const main = (c) => [c]", "script did not return a configuration object"},
        {"const main = (c) => 'text'", "script did not return a configuration object"},
        {"const main = (c) => undefined", "script did not return a configuration object"},
        {"const notMain = 1", "script does not define a main function"},
        {"const main = (c => {", "SyntaxError"},
        {"const f = (n) => f(n + 1); const main = (c) => f(0)", "RangeError"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(FailureOf(c.script, Json::object(), js).find(c.expected), std::string::npos) << c.script;
    }
}

TEST(Script, ReachesNoFilesNetworkOrHost) {
    testing::InitNativeLib();
    NativeScriptEvaluator js;
    // typeof gives "undefined" for a name that was never declared, where reading the name would
    // throw, so one run can probe all eight.
    const char* script =
        "const main = (c) => ({ probes: [typeof XMLHttpRequest, typeof fetch, typeof require, typeof "
        "process,\n"
        "  typeof Qt, typeof console, typeof setTimeout, typeof importScripts] })";
    Json out = _handleEvaluate(script, Json::object(), js);
    for (const Json& probe : out["probes"]) EXPECT_EQ(probe, "undefined");
}

// Stands in for the native library: hands back a fixed text.
class FixedEvaluator : public ScriptEvaluator {
  public:
    explicit FixedEvaluator(ScriptOutcome outcome) : outcome_(std::move(outcome)) {}
    ScriptOutcome evaluateScript(const std::string&, const std::string& configJson) override {
        seen = configJson;
        return outcome_;
    }
    // Holds the configuration text of the latest call, so a test can check what was sent out.
    std::string seen;

  private:
    ScriptOutcome outcome_;
};

TEST(Script, TheEvaluatorsAnswerIsChecked) {
    // Reports success with a text that does not parse, so the error comes from the JSON decoder
    // and is a FormatError, unlike the two failures below.
    FixedEvaluator notJson({true, "not json"});
    EXPECT_THROW(_handleEvaluate("s", Json{{"a", 1}}, notJson), enums::FormatError);
    // The configuration goes out as JSON with the providers key set.
    EXPECT_EQ(common::ParseJson(notJson.seen), (Json{{"a", 1}, {"proxy-providers", Json::object()}}));
    FixedEvaluator failed({false, "evaluator gone"});
    EXPECT_EQ(FailureOf("s", Json::object(), failed), "evaluator gone");
    // "[1]" is valid JSON and passes the decoder; the object check after it is what rejects the
    // list.
    FixedEvaluator list({true, "[1]"});
    EXPECT_EQ(FailureOf("s", Json::object(), list), "script did not return a configuration object");
}

TEST(Script, HandleEvaluateRunsOnAWorker) {
    // Before the worker starts: it may evaluate before the first wait would make the object.
    testing::InitNativeLib();
    auto future = handleEvaluate(kScriptTemplate, Json{{"b", 2}});
    EXPECT_EQ(common::Await(future)["b"], 2);
    // Throws a bare string instead of an Error object, which must still arrive as a
    // MessageException through the future.
    auto failing = handleEvaluate("const main = () => { throw 'nope' }", Json::object());
    EXPECT_THROW(common::Await(failing), MessageException);
}

}  // namespace
}  // namespace app::profile
