#pragma once

// The core's logging. Each message becomes an Event on the process-wide log stream (whatever its
// level; subscribers filter by CurrentLevel themselves) and, when its level is at or above the
// current level and the printer's threshold, one line on standard output (or standard error):
//   time="2006-01-02T15:04:05.000000000+08:00" level=info msg="Use tcp concurrent"
// or, with CLICOLOR_FORCE set to anything but "0", the coloured form
//   ESC[36mINFOESC[0m[2006-01-02T15:04:05.000000000+08:00] Use tcp concurrent<padded to 44>
//
// Logging never waits: a message below the current level with no subscriber to take it is dropped
// before it is formatted, and the others go into a bounded queue that one writer thread empties
// (it prints the lines and hands the events to the subscribers, in queue order). When the queue is
// full, say while standard output is a pipe nobody reads, messages are dropped and counted, and the
// count is logged once the writer has caught up.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/gofmt/time.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/common/runtime/context.h"

namespace core::log {

enum class LogLevel : int64_t {
    kDebug = 0,
    kInfo = 1,
    kWarning = 2,
    kError = 3,
    kSilent = 4,
};

// The level's word: "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string String(LogLevel level);
// The same word, as the level's text form (JSON, YAML, configuration).
std::string MarshalText(LogLevel level);
// Reads a level word without regard to letter case; "invalid log-level" for any other text, and
// then level is left unchanged.
Error UnmarshalText(LogLevel& level, std::string_view text);
// The five lower-case words and their levels.
const std::unordered_map<std::string_view, LogLevel>& LevelByWord();

// One log entry, as published on the stream. Its JSON form (log_json.h) is
// {"LogLevel":"<word>","Payload":"<message>"}.
struct Event {
    log::LogLevel LogLevel = log::LogLevel::kInfo;
    std::string Payload;
    // Whether it was at or above the current level when it was logged: what a follower of the level
    // keeps. The level may have changed before the writer hands the event on (a profile's parse
    // logs at that profile's level, which is put back until the profile is applied).
    bool AtLevel = true;

    // The level's word.
    std::string Type() const { return String(LogLevel); }
    friend bool operator==(const Event& a, const Event& b) {
        return a.LogLevel == b.LogLevel && a.Payload == b.Payload;
    }
};

namespace detail {
// The least level that is printed or that a subscriber takes (the lowest of all while anyone is
// subscribed); a message below it is dropped before it is formatted.
inline std::atomic<int64_t> leastWanted{static_cast<int64_t>(LogLevel::kInfo)};
inline bool Wanted(LogLevel level) {
    return static_cast<int64_t>(level) >= leastWanted.load(std::memory_order_relaxed);
}
// Queues {level, message} for the writer, which publishes it and prints it when level is at or
// above the current level; drops and counts it when the queue is full.
void Emit(LogLevel level, std::string message);
// Prints message at fatal severity whatever the level, then ends the process with status 1.
[[noreturn]] void Fatal(std::string message);
}  // namespace detail

// Each formats with Go's verbs, publishes and prints; a message that neither the level nor a
// subscriber wants is not formatted.
template <class... A>
void Debugln(std::string_view format, const A&... args) {
    if (detail::Wanted(LogLevel::kDebug)) detail::Emit(LogLevel::kDebug, gofmt::Sprintf(format, args...));
}
template <class... A>
void Infoln(std::string_view format, const A&... args) {
    if (detail::Wanted(LogLevel::kInfo)) detail::Emit(LogLevel::kInfo, gofmt::Sprintf(format, args...));
}
template <class... A>
void Warnln(std::string_view format, const A&... args) {
    if (detail::Wanted(LogLevel::kWarning)) detail::Emit(LogLevel::kWarning, gofmt::Sprintf(format, args...));
}
template <class... A>
void Errorln(std::string_view format, const A&... args) {
    if (detail::Wanted(LogLevel::kError)) detail::Emit(LogLevel::kError, gofmt::Sprintf(format, args...));
}
// Prints at fatal severity even at silent, after the lines queued before it, publishes nothing, and
// ends the process at once with exit status 1 (no clean-up runs).
template <class... A>
[[noreturn]] void Fatalln(std::string_view format, const A&... args) {
    detail::Fatal(gofmt::Sprintf(format, args...));
}

void SetLevel(LogLevel level);
LogLevel CurrentLevel();

// The printer's own output and threshold, set once by a program's entry: lines print to standard
// error instead of standard output, and only those at or above threshold as well as at or above
// the current level. The log stream is not affected.
void PrintToStandardError(LogLevel threshold);

// Waits until the writer has printed and published every message queued before the call (and the
// count of dropped ones). It runs at exit too.
void Flush();

// Adds a subscriber to the log stream: the receiving side of a queue of up to 200 events. Null in
// the (never expected) case that the stream has ended.
observable::Subscription<Event> Subscribe();
// A subscriber that keeps only the events at or above the current level (those with AtLevel): it
// receives what others make it receive, but makes no message below the level formatted for itself.
observable::Subscription<Event> SubscribeAtLevel();
// Removes the subscriber and closes its queue; an unknown subscription is ignored. It returns at
// once even when the writer is waiting on this subscriber's full queue. While a subscriber's queue
// is full the writer waits for it, so the log queue fills and further messages are dropped.
void UnSubscribe(const observable::Subscription<Event>& sub);

// The levelled logger that the protocol libraries take. Every operation joins its values as
// gofmt::Sprint does (a blank between two values when neither is text) and logs the result as it
// is, percent signs included; the Context forms ignore their context.
class ContextLogger {
  public:
    enum class Op { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

    virtual ~ContextLogger() = default;
    // Logs the joined text of one operation.
    virtual void Log(Op op, std::string text) const = 0;

    template <class... A>
    void Debug(const A&... v) const {
        Call(Op::kDebug, v...);
    }
    template <class... A>
    void DebugContext(const runtime::ContextPtr&, const A&... v) const {
        Call(Op::kDebug, v...);
    }
    template <class... A>
    void Error(const A&... v) const {
        Call(Op::kError, v...);
    }
    template <class... A>
    void ErrorContext(const runtime::ContextPtr&, const A&... v) const {
        Call(Op::kError, v...);
    }
    template <class... A>
    [[noreturn]] void Fatal(const A&... v) const {
        Call(Op::kFatal, v...);
        detail::Fatal("");  // Log ends the process; this only satisfies [[noreturn]]
    }
    template <class... A>
    [[noreturn]] void FatalContext(const runtime::ContextPtr&, const A&... v) const {
        Fatal(v...);
    }
    template <class... A>
    void Info(const A&... v) const {
        Call(Op::kInfo, v...);
    }
    template <class... A>
    void InfoContext(const runtime::ContextPtr&, const A&... v) const {
        Call(Op::kInfo, v...);
    }
    template <class... A>
    [[noreturn]] void Panic(const A&... v) const {
        Call(Op::kPanic, v...);
        detail::Fatal("");
    }
    template <class... A>
    [[noreturn]] void PanicContext(const runtime::ContextPtr&, const A&... v) const {
        Panic(v...);
    }
    template <class... A>
    void Trace(const A&... v) const {
        Call(Op::kTrace, v...);
    }
    template <class... A>
    void TraceContext(const runtime::ContextPtr&, const A&... v) const {
        Call(Op::kTrace, v...);
    }
    template <class... A>
    void Warn(const A&... v) const {
        Call(Op::kWarn, v...);
    }
    template <class... A>
    void WarnContext(const runtime::ContextPtr&, const A&... v) const {
        Call(Op::kWarn, v...);
    }

  protected:
    // False when the text of op would be dropped, so that it is not even joined.
    virtual bool Enabled(Op op) const { return true; }

  private:
    template <class... A>
    void Call(Op op, const A&... v) const {
        if (Enabled(op)) Log(op, gofmt::Sprint(v...));
    }
};

// Trace and Debug to Debugln, Info to Infoln, Warn to Warnln, Error to Errorln, Fatal and Panic to
// Fatalln.
class singLogger : public ContextLogger {
  public:
    void Log(Op op, std::string text) const override;

  protected:
    bool Enabled(Op op) const override;
};

// singLogger with Info sent to Debugln, for libraries whose info messages are chatty.
class singInfoToDebugLogger : public singLogger {
  public:
    void Log(Op op, std::string text) const override;

  protected:
    bool Enabled(Op op) const override;
};

extern const singLogger LibraryLogger;
extern const singInfoToDebugLogger LibraryInfoAsDebugLogger;

// Where and how lines are printed. The defaults are the process's: standard output, the colour
// choice from the environment, the system clock and the local zone.
struct Options {
    // Writes one whole line (with its line break); called on the writer thread.
    std::function<void(std::string_view)> writer;
    std::optional<bool> color;
    std::function<gofmt::TimePoint()> clock;
    std::optional<gofmt::Zone> zone;
};

// Replaces the package's process-wide state (level, stream, subscribers, queue, writer) with a
// fresh one made from options, after the old writer has printed what was queued. For tests; a log
// call that runs during the swap reaches either state or is dropped.
void ResetForTest(Options options = {});

}  // namespace core::log
