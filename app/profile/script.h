#pragma once

// The script override: the user's JavaScript `main` rewrites a profile's configuration before the
// app builds the real document from it.

#include <QFuture>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "app/common/json.h"

namespace app::profile {

using common::Json;

// What one evaluation gave: the configuration `main` returned, as JSON text, or why it failed.
struct ScriptOutcome {
    bool ok = false;
    std::string text;  // the JSON text when ok, else the failure's message
};

// Runs a script that defines `main` over a configuration given as JSON text.
class ScriptEvaluator {
  public:
    virtual ~ScriptEvaluator() = default;
    virtual ScriptOutcome evaluateScript(const std::string& script, const std::string& configJson) = 0;
};

struct ScriptLimits {
    std::chrono::milliseconds timeout{10000};
    // Growth of the process's resident memory while the script runs.
    std::size_t memoryBytes = std::size_t{512} << 20;
};

// JavaScript on a fresh engine per call, on the calling thread. The engine gets no extensions: no
// console, no timers, no file or network access; only the language's own objects. A watchdog
// thread stops the script when it runs past the time limit or grows memory past the bound.
class JsScriptEvaluator : public ScriptEvaluator {
  public:
    explicit JsScriptEvaluator(ScriptLimits limits = {}) : limits_(limits) {}
    ScriptOutcome evaluateScript(const std::string& script, const std::string& configJson) override;

  private:
    ScriptLimits limits_;
};

// The top-level evaluator that `handleEvaluate` uses; a JsScriptEvaluator until one is set.
ScriptEvaluator& scriptEvaluator();
void setScriptEvaluator(std::unique_ptr<ScriptEvaluator> evaluator);

// The template of a new script.
inline constexpr const char* kScriptTemplate = "const main = (config) => {\n  return config;\n}";

// Runs the script over the configuration and gives the new mapping: "proxy-providers" is set to an
// empty mapping first when missing, so the script always finds it. Throws MessageException with
// the evaluator's failure, or "script did not return a configuration object"; a result that is
// not JSON throws the decoder's FormatError. Blocks for up to the evaluator's time limit.
Json _handleEvaluate(const std::string& script, Json config, ScriptEvaluator& evaluator = scriptEvaluator());
// The same on a background worker.
QFuture<Json> handleEvaluate(std::string script, Json config);

}  // namespace app::profile
