#pragma once

// The script override: the user's JavaScript `main` rewrites a profile's configuration before the
// app builds the real document from it.

#include <QFuture>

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

// The native library's script engine (function 1), waited for on the calling thread: a worker's.
class NativeScriptEvaluator : public ScriptEvaluator {
  public:
    ScriptOutcome evaluateScript(const std::string& script, const std::string& configJson) override;
};

// The top-level evaluator that `handleEvaluate` uses; a NativeScriptEvaluator until one is set.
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
