#pragma once

// The script override's JavaScript: the user's `main` rewrites a configuration given as JSON text.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "app/packages/native_api/library/reply.h"

namespace app::native_api {

// What one evaluation gave: the configuration `main` returned, as JSON text, or why it failed.
struct ScriptOutcome {
    bool ok = false;
    std::string text;  // the JSON text when ok, else the failure's message
};

struct ScriptLimits {
    std::chrono::milliseconds timeout{10000};
    // Growth of the process's resident memory while the script runs.
    std::size_t memoryBytes = std::size_t{512} << 20;
};

// JavaScript on a fresh engine per call, on the calling thread. The engine gets no extensions: no
// console, no timers, no file or network access; only the language's own objects. A watchdog
// thread stops the script when it runs past the time limit or grows memory past the bound.
class JsScriptEvaluator {
  public:
    explicit JsScriptEvaluator(ScriptLimits limits = {}) : limits_(limits) {}
    ScriptOutcome evaluateScript(const std::string& script, const std::string& configJson);

  private:
    ScriptLimits limits_;
};

// Runs evaluations one after another on a thread of its own.
class ScriptWorker {
  public:
    void Evaluate(std::string script, std::string configJson, Reply reply);

  private:
    struct Job {
        std::string script;
        std::string config;
        Reply reply;
    };
    void run();

    std::mutex mu_;  // guards jobs_, running_
    std::deque<Job> jobs_;
    bool running_ = false;
};

}  // namespace app::native_api
