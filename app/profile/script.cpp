/*
 * Sends a configuration as JSON text through a script evaluator and checks that a JSON object
 * comes back, on the calling thread or on a worker. The evaluator is shared by the whole process
 * and made on first use; the mutex covers the pointer, not a running evaluation. Evaluators report
 * failure as a value, which _handleEvaluate turns into an exception.
 */
#include "app/profile/script.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/common/log.h"
#include "app/common/tasks.h"
#include "app/packages/native_api/native_lib.h"

namespace app::profile {
namespace {

std::mutex gEvaluatorMu;  // guards gEvaluator
std::unique_ptr<ScriptEvaluator> gEvaluator;

}  // namespace

ScriptOutcome NativeScriptEvaluator::evaluateScript(const std::string& script,
                                                    const std::string& configJson) {
    try {
        return {true, native_api::NativeLib::instance().evaluateScriptBlocking(script, configJson)};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

ScriptEvaluator& scriptEvaluator() {
    std::lock_guard lock(gEvaluatorMu);
    if (!gEvaluator) gEvaluator = std::make_unique<NativeScriptEvaluator>();
    return *gEvaluator;
}

void setScriptEvaluator(std::unique_ptr<ScriptEvaluator> evaluator) {
    std::lock_guard lock(gEvaluatorMu);
    // Destroys the previous evaluator, which ends references obtained from scriptEvaluator().
    // Setting null brings the native one back on next use.
    gEvaluator = std::move(evaluator);
}

Json _handleEvaluate(const std::string& script, Json config, ScriptEvaluator& evaluator) {
    // An explicit null counts as missing too.
    if (!config.contains("proxy-providers") || config["proxy-providers"].is_null()) {
        config["proxy-providers"] = Json::object();
    }
    ScriptOutcome outcome = evaluator.evaluateScript(script, config.dump());
    if (!outcome.ok) throw common::MessageException(outcome.text);
    Json result = common::ParseJson(outcome.text);
    if (!result.is_object()) throw common::MessageException("script did not return a configuration object");
    return result;
}

QFuture<Json> handleEvaluate(std::string script, Json config) {
    struct Input {
        std::string script;
        Json config;
    };
    // The default evaluator is looked up inside the worker, when the task runs.
    return common::runInBackground([](Input& in) { return _handleEvaluate(in.script, std::move(in.config)); },
                                   Input{std::move(script), std::move(config)});
}

}  // namespace app::profile
