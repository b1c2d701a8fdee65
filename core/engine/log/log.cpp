#include "core/engine/log/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/textcase/textcase.h"

namespace core::log {

namespace {

// Messages waiting for the writer: enough for a long burst while standard output is slow. A full
// queue drops instead of waiting, because loggers run on the runtime's loops.
constexpr size_t kQueueCapacity = 16384;

enum class Severity { kDebug, kInfo, kWarning, kError, kFatal };

constexpr std::string_view kWords[] = {"debug", "info", "warning", "error", "fatal"};
constexpr int kColors[] = {37, 36, 33, 31, 31};

// A message value is written bare when it holds only these characters.
bool NeedsQuoting(std::string_view text) {
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+')) {
            return true;
        }
    }
    return false;
}

void AppendValue(std::string& line, std::string_view value) {
    if (NeedsQuoting(value)) {
        line += gofmt::Quote(value);
    } else {
        line += value;
    }
}

// Set once by the program's entry (PrintToStandardError).
constinit std::atomic<bool> toStderr{false};
constinit std::atomic<int64_t> printThreshold{static_cast<int64_t>(LogLevel::kDebug)};

void WriteStdout(std::string_view line) {
    FILE* out = toStderr.load(std::memory_order_relaxed) ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

// The least level that prints: the current level, raised to the printer's threshold.
int64_t LeastPrinted();

// The text logger: one line per entry, written whole under its lock.
class Printer {
  public:
    explicit Printer(const Options& o)
        : writer_(o.writer ? o.writer : WriteStdout),
          color_(o.color ? *o.color : ColorFromEnvironment()),
          clock_(o.clock ? o.clock : [] { return std::chrono::system_clock::now(); }),
          zone_(o.zone ? *o.zone : gofmt::Zone::Local()) {}

    gofmt::TimePoint Now() const { return clock_(); }

    void Print(Severity sev, gofmt::TimePoint at, std::string_view msg) {
        const std::string stamp = gofmt::FormatRFC3339Nine(at, zone_);
        const auto i = static_cast<size_t>(sev);
        std::string line;
        if (color_) {
            std::string level(kWords[i].substr(0, 4));
            for (char& c : level) c = static_cast<char>(c - 'a' + 'A');
            line = gofmt::Sprintf("\x1b[%dm%s\x1b[0m[%s] %-44s \n", kColors[i], level, stamp, msg);
        } else {
            line = "time=";
            AppendValue(line, stamp);
            line += " level=";
            line += kWords[i];
            if (!msg.empty()) {
                line += " msg=";
                AppendValue(line, msg);
            }
            line += '\n';
        }
        std::lock_guard lock(mu_);
        writer_(line);
    }

  private:
    static bool ColorFromEnvironment() {
        const char* force = std::getenv("CLICOLOR_FORCE");
        return force && std::string_view(force) != "0";
    }

    std::mutex mu_;  // serialises writer_ so that lines never interleave
    std::function<void(std::string_view)> writer_;
    const bool color_;
    std::function<gofmt::TimePoint()> clock_;
    const gofmt::Zone zone_;
};

// The current level. Read by every logger, so it lives outside the swappable state.
constinit std::atomic<int64_t> currentLevel{static_cast<int64_t>(LogLevel::kInfo)};

// How long a fatal message waits for the writer before the process ends without it.
constexpr auto kFatalGrace = std::chrono::seconds(1);
// How long the process's exit waits for queued lines to be written.
constexpr auto kExitFlush = std::chrono::milliseconds(1000);

// Set on the writer thread, which must not wait for itself.
thread_local bool onWriter = false;

// One queued item: a message, or a request that the writer answers once it has reached it.
struct Entry {
    enum class Kind : uint8_t { kMessage, kFlush, kFatal };
    Kind kind = Kind::kMessage;
    bool print = false;
    Event event;
    gofmt::TimePoint at{};
    std::shared_ptr<bool> flushed;  // kFlush: set under State::flushMu once reached
};

class State {
  public:
    explicit State(const Options& o) : printer_(o), pid_(::getpid()), writer_([this] { Run(); }) {}
    // Ends the writer once it has printed what is queued; pending deliveries to subscribers end.
    ~State() {
        stream_.Close();
        queue_.Close();
        writer_.join();
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void Emit(LogLevel level, std::string message) {
        Entry e;
        const auto l = static_cast<int64_t>(level);
        e.print = l >= LeastPrinted() && level >= LogLevel::kDebug && level <= LogLevel::kError;
        if (e.print) e.at = printer_.Now();
        e.event = Event{level, std::move(message), l >= currentLevel.load(std::memory_order_relaxed)};
        if (!queue_.TrySend(std::move(e))) dropped_.fetch_add(1, std::memory_order_relaxed);
    }

    [[noreturn]] void Fatal(const std::string& message) {
        Entry e;
        e.kind = Entry::Kind::kFatal;
        e.at = printer_.Now();
        e.event.Payload = message;
        // The writer prints it after what is queued and ends the process. A writer held up (standard
        // output a pipe nobody reads) must not keep the process alive: after a while it ends without
        // the line.
        if (HasWriter()) {
            if (queue_.TrySend(std::move(e))) std::this_thread::sleep_for(kFatalGrace);
            std::_Exit(1);
        }
        printer_.Print(Severity::kFatal, printer_.Now(), message);
        std::_Exit(1);
    }

    // Waits until the writer has handled what is queued now, at most max (forever when max is zero).
    void Flush(std::chrono::milliseconds max = {}) {
        if (!HasWriter()) return;
        auto flushed = std::make_shared<bool>(false);
        Entry e;
        e.kind = Entry::Kind::kFlush;
        e.flushed = flushed;
        if (!queue_.TrySend(std::move(e))) {
            if (max == std::chrono::milliseconds::zero()) {
                Entry again;
                again.kind = Entry::Kind::kFlush;
                again.flushed = flushed;
                if (!queue_.Send(std::move(again))) return;
            } else {
                return;
            }
        }
        std::unique_lock lock(flushMu_);
        if (max == std::chrono::milliseconds::zero()) {
            flushedCv_.wait(lock, [&] { return *flushed; });
        } else {
            flushedCv_.wait_for(lock, max, [&] { return *flushed; });
        }
    }

    observable::Fanout<Event>& Stream() { return stream_; }
    // The subscribers that take only what the level prints (guarded by wantedMu).
    std::set<const void*>& Followers() { return followers_; }

  private:
    // False on the writer itself, and in a child forked from this process, which has no writer.
    bool HasWriter() const { return !onWriter && ::getpid() == pid_; }

    void Run() {
        onWriter = true;
        while (std::optional<Entry> e = queue_.Recv()) {
            Handle(*e);
            if (queue_.Size() == 0) NoteDropped();
        }
    }

    void Handle(Entry& e) {
        switch (e.kind) {
            case Entry::Kind::kMessage:
                // Only debug to error print, and those are the first four severities.
                if (e.print) printer_.Print(static_cast<Severity>(e.event.LogLevel), e.at, e.event.Payload);
                stream_.Publish(e.event);
                return;
            case Entry::Kind::kFlush:
                if (queue_.Size() == 0) NoteDropped();
                {
                    std::lock_guard lock(flushMu_);
                    *e.flushed = true;
                }
                flushedCv_.notify_all();
                return;
            case Entry::Kind::kFatal:
                printer_.Print(Severity::kFatal, e.at, e.event.Payload);
                std::_Exit(1);
        }
    }

    // Reports, once the queue has drained, how many messages a full queue turned away.
    void NoteDropped() {
        const uint64_t n = dropped_.exchange(0, std::memory_order_relaxed);
        if (n == 0) return;
        Entry note;
        note.event =
            Event{LogLevel::kWarning, gofmt::Sprintf("[Log] %d lines dropped: the log queue was full", n),
                  static_cast<int64_t>(LogLevel::kWarning) >= currentLevel.load(std::memory_order_relaxed)};
        note.print = static_cast<int64_t>(LogLevel::kWarning) >= LeastPrinted();
        note.at = printer_.Now();
        Handle(note);
    }

    Printer printer_;
    const pid_t pid_;
    observable::Queue<Entry> queue_{kQueueCapacity};
    observable::Fanout<Event> stream_;
    std::atomic<uint64_t> dropped_{0};  // messages turned away since the last note
    std::mutex flushMu_;                // guards the flags of pending Flush calls
    std::condition_variable flushedCv_;
    std::set<const void*> followers_;
    std::thread writer_;  // last, so it starts after the members above exist
};

std::shared_ptr<State> Get();

int64_t LeastPrinted() {
    return std::max(currentLevel.load(std::memory_order_relaxed),
                    printThreshold.load(std::memory_order_relaxed));
}

// The live state; made on first use and never destroyed, so that logging keeps working while the
// process exits. ResetForTest swaps in another.
std::atomic<std::shared_ptr<State>>& Current() {
    static auto* current = [] {
        auto* c = new std::atomic<std::shared_ptr<State>>(std::make_shared<State>(Options{}));
        // Bounded: standard output may be a pipe nobody reads.
        std::atexit([] { Get()->Flush(kExitFlush); });
        return c;
    }();
    return *current;
}

std::shared_ptr<State> Get() { return Current().load(std::memory_order_acquire); }

std::mutex wantedMu;  // serialises the updates of detail::leastWanted and the followers

// Below the level only a subscriber of every level wants a message formatted; with no subscriber
// at all, only what is printed.
void UpdateWantedLocked(State& s) {
    const int64_t least = s.Stream().Size() > s.Followers().size() ? std::numeric_limits<int64_t>::min()
                          : s.Followers().empty()                  ? LeastPrinted()
                                                  : currentLevel.load(std::memory_order_relaxed);
    detail::leastWanted.store(least, std::memory_order_relaxed);
}

void UpdateWanted(State& s) {
    std::lock_guard lock(wantedMu);
    UpdateWantedLocked(s);
}

LogLevel LevelOf(ContextLogger::Op op) {
    switch (op) {
        case ContextLogger::Op::kTrace:
        case ContextLogger::Op::kDebug:
            return LogLevel::kDebug;
        case ContextLogger::Op::kInfo:
            return LogLevel::kInfo;
        case ContextLogger::Op::kWarn:
            return LogLevel::kWarning;
        default:
            return LogLevel::kError;
    }
}

}  // namespace

std::string String(LogLevel level) {
    switch (level) {
        case LogLevel::kDebug:
            return "debug";
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kWarning:
            return "warning";
        case LogLevel::kError:
            return "error";
        case LogLevel::kSilent:
            return "silent";
    }
    return "unknown";
}

std::string MarshalText(LogLevel level) { return String(level); }

const std::unordered_map<std::string_view, LogLevel>& LevelByWord() {
    static const auto* table = new std::unordered_map<std::string_view, LogLevel>{
        {"debug", LogLevel::kDebug}, {"info", LogLevel::kInfo},     {"warning", LogLevel::kWarning},
        {"error", LogLevel::kError}, {"silent", LogLevel::kSilent},
    };
    return *table;
}

Error UnmarshalText(LogLevel& level, std::string_view text) {
    const std::string lower = textcase::ToLower(text);
    const auto& table = LevelByWord();
    auto it = table.find(lower);
    if (it == table.end()) return errors::New("invalid log-level");
    level = it->second;
    return {};
}

void detail::Emit(LogLevel level, std::string message) { Get()->Emit(level, std::move(message)); }

void detail::Fatal(std::string message) { Get()->Fatal(message); }

void SetLevel(LogLevel level) {
    currentLevel.store(static_cast<int64_t>(level), std::memory_order_relaxed);
    UpdateWanted(*Get());
}

LogLevel CurrentLevel() { return static_cast<LogLevel>(currentLevel.load(std::memory_order_relaxed)); }

void PrintToStandardError(LogLevel threshold) {
    toStderr.store(true, std::memory_order_relaxed);
    printThreshold.store(static_cast<int64_t>(threshold), std::memory_order_relaxed);
    UpdateWanted(*Get());
}

void Flush() { Get()->Flush(); }

namespace {

observable::Subscription<Event> subscribe(bool followsLevel) {
    std::shared_ptr<State> s = Get();
    std::lock_guard lock(wantedMu);
    auto sub = s->Stream().Subscribe();
    if (sub.Ok() && followsLevel) s->Followers().insert(sub->get());
    UpdateWantedLocked(*s);
    return sub.Ok() ? *sub : nullptr;
}

}  // namespace

observable::Subscription<Event> Subscribe() { return subscribe(false); }

observable::Subscription<Event> SubscribeAtLevel() { return subscribe(true); }

void UnSubscribe(const observable::Subscription<Event>& sub) {
    std::shared_ptr<State> s = Get();
    std::lock_guard lock(wantedMu);
    s->Stream().UnSubscribe(sub);
    s->Followers().erase(sub.get());
    UpdateWantedLocked(*s);
}

void singLogger::Log(Op op, std::string text) const {
    if (op == Op::kFatal || op == Op::kPanic) detail::Fatal(std::move(text));
    detail::Emit(LevelOf(op), std::move(text));
}

bool singLogger::Enabled(Op op) const {
    return op == Op::kFatal || op == Op::kPanic || detail::Wanted(LevelOf(op));
}

bool singInfoToDebugLogger::Enabled(Op op) const {
    return singLogger::Enabled(op == Op::kInfo ? Op::kDebug : op);
}

void singInfoToDebugLogger::Log(Op op, std::string text) const {
    singLogger::Log(op == Op::kInfo ? Op::kDebug : op, std::move(text));
}

const singLogger LibraryLogger;
const singInfoToDebugLogger LibraryInfoAsDebugLogger;

void ResetForTest(Options options) {
    auto fresh = std::make_shared<State>(options);
    currentLevel.store(static_cast<int64_t>(LogLevel::kInfo), std::memory_order_relaxed);
    toStderr.store(false, std::memory_order_relaxed);
    printThreshold.store(static_cast<int64_t>(LogLevel::kDebug), std::memory_order_relaxed);
    UpdateWanted(*fresh);
    std::shared_ptr<State> old = Current().exchange(std::move(fresh), std::memory_order_acq_rel);
    // The old state ends here, not on whichever thread last held it for a line: its writer may
    // print into what the caller is about to destroy (a test's collected lines on its stack). The
    // holders keep it only for one call, so waiting for them is short; a stuck one is left behind.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (old.use_count() > 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    old.reset();
}

}  // namespace core::log
