/*
 * Runs a user's script in a new QJSEngine and returns what its main function made of the
 * configuration. ScriptWorker queues the jobs and a single thread works through them, passing each
 * to JsScriptEvaluator and answering its Reply. During an evaluation a Watchdog thread checks time
 * and memory and interrupts the engine at a limit; its verdict then replaces whatever the script
 * returned.
 */
#include "app/packages/native_api/library/script_engine.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QJSValue>
#include <QString>

#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "app/packages/native_api/abi_codec.h"

namespace app::native_api {
namespace {

// The process's resident bytes; the engine's heap comes from its own mappings, not malloc.
std::size_t ResidentBytes() {
    // The second number of statm is the resident size in pages: 25600 pages of 4096 bytes are
    // 104857600 bytes, or 100 MiB. A failed read gives 0, which the watchdog's check takes as no
    // growth.
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

enum class Stop { none, timeout, memory };

// Watches one evaluation from its own thread; interrupting is the engine's thread-safe call.
class Watchdog {
  public:
    Watchdog(QJSEngine& engine, const ScriptLimits& limits) : engine_(engine), limits_(limits) {
        base_ = ResidentBytes();
        thread_ = std::thread([this] { run(); });
    }
    // Joining here ensures that the thread no longer touches the engine or the limits once the
    // watchdog's scope is left. The notify spares the wait for the next 5 ms tick.
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            finished_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Stop stopped() const { return stop_.load(); }

  private:
    void run() {
        const auto deadline = std::chrono::steady_clock::now() + limits_.timeout;
        std::unique_lock lock(mu_);
        while (!finished_) {
            wake_.wait_for(lock, std::chrono::milliseconds(5));
            if (finished_) break;
            Stop why = Stop::none;
            // Time is tested first, so a script past both limits counts as timed out. Memory may
            // shrink below base_, hence the comparison before the unsigned subtraction.
            if (std::chrono::steady_clock::now() >= deadline) {
                why = Stop::timeout;
            } else if (const std::size_t now = ResidentBytes();
                       now > base_ && now - base_ > limits_.memoryBytes) {
                why = Stop::memory;
            }
            if (why != Stop::none) {
                // Stored before the interrupt, so that the reason is in place by the time the
                // evaluation returns because of it.
                stop_ = why;
                engine_.setInterrupted(true);
                break;
            }
        }
    }

    QJSEngine& engine_;
    const ScriptLimits& limits_;
    std::size_t base_ = 0;
    std::atomic<Stop> stop_{Stop::none};
    std::mutex mu_;  // guards finished_
    std::condition_variable wake_;
    bool finished_ = false;
    std::thread thread_;
};

std::string ErrorText(const QJSValue& v) {
    QString text = v.toString();
    if (v.isError()) {
        const QJSValue line = v.property("lineNumber");
        if (line.isNumber() && line.toInt() > 0) text += QStringLiteral(" (line %1)").arg(line.toInt());
    }
    return text.toStdString();
}

}  // namespace

ScriptOutcome JsScriptEvaluator::evaluateScript(const std::string& script, const std::string& configJson) {
    // The engine aborts the process when made without the application object.
    if (!QCoreApplication::instance()) return {false, "the script engine needs the application object"};
    QJSEngine engine;
    Stop stop = Stop::none;
    ScriptOutcome out;
    {
        Watchdog watchdog(engine, limits_);
        // A lambda, so that its early returns on failure still lead to the watchdog check below.
        auto result = [&]() -> ScriptOutcome {
            // The script's own declarations stay in its scope; its last expression hands `main` over.
            const QString source = QString::fromStdString(script) +
                                   QStringLiteral("\n;(typeof main === 'function' ? main : undefined)");
            // The added expression starts on a new line, so a script ending in a // comment does
            // not swallow it, and the script's own line numbers stay right. typeof gives
            // 'undefined' for a missing main instead of throwing.
            QJSValue main = engine.evaluate(source, QStringLiteral("script"));
            if (main.isError()) return {false, ErrorText(main)};
            if (!main.isCallable()) return {false, "script does not define a main function"};
            QJSValue json = engine.globalObject().property(QStringLiteral("JSON"));
            QJSValue config = json.property(QStringLiteral("parse"))
                                  .callWithInstance(json, {QString::fromStdString(configJson)});
            if (config.isError()) return {false, ErrorText(config)};
            QJSValue returned = main.call({config});
            if (returned.isError()) return {false, ErrorText(returned)};
            QJSValue text = json.property(QStringLiteral("stringify")).callWithInstance(json, {returned});
            if (text.isError()) return {false, ErrorText(text)};
            // undefined and functions have no JSON form; they are no configuration either.
            return {true, text.isString() ? text.toString().toStdString() : std::string("null")};
        }();
        out = std::move(result);
        stop = watchdog.stopped();
    }
    // An interrupted engine makes its calls return an error, so out holds only that; the limit's
    // message takes its place.
    if (stop == Stop::timeout) {
        return {false, "script timed out after " + std::to_string(limits_.timeout.count()) + " ms"};
    }
    if (stop == Stop::memory) {
        return {false,
                "script exceeded the memory limit of " + std::to_string(limits_.memoryBytes >> 20) + " MiB"};
    }
    return out;
}

// At most one thread runs at a time: running_ is tested and set under the same lock that guards
// the queue.
void ScriptWorker::Evaluate(std::string script, std::string configJson, Reply reply) {
    std::lock_guard lock(mu_);
    jobs_.push_back({std::move(script), std::move(configJson), reply});
    if (!running_) {
        running_ = true;
        std::thread([this] { run(); }).detach();
    }
}

void ScriptWorker::run() {
    JsScriptEvaluator evaluator;
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mu_);
            // Finding the queue empty and clearing running_ happen under one lock. Otherwise a job
            // added in between would see a running thread, start none and stay unanswered until
            // the next call.
            if (jobs_.empty()) {
                running_ = false;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        ScriptOutcome out = evaluator.evaluateScript(job.script, job.config);
        if (out.ok) {
            AbiWriter w;
            w.text(out.text);
            job.reply.result(w.data());
        } else {
            job.reply.error(out.text);
        }
    }
}

}  // namespace app::native_api
