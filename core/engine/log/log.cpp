#include "core/engine/log/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/engine/common/gofmt/strconv.h"
#include "core/engine/common/textcase/textcase.h"

namespace core::log {

namespace {

// Events waiting for the stream's dispatcher. Logging runs on the runtime's threads, which a
// logger cannot yield while it waits: were each call to wait until the dispatcher took its event,
// a dispatcher held up by a subscriber's full queue would hold every runtime thread that logs, and
// the subscriber's reader, a task that needs one of those threads, could never drain its queue.
// The backlog lets the reader get its turn; only a subscriber that stops reading for this many
// events holds up the loggers.
constexpr size_t kSourceBacklog = 16384;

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

void WriteStdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The text logger: one line per entry, written whole under its lock.
class Printer {
  public:
    explicit Printer(const Options& o)
        : writer_(o.writer ? o.writer : WriteStdout),
          color_(o.color ? *o.color : ColorFromEnvironment()),
          clock_(o.clock ? o.clock : [] { return std::chrono::system_clock::now(); }),
          zone_(o.zone ? *o.zone : gofmt::Zone::Local()) {}

    void Print(Severity sev, std::string_view msg) {
        const std::string stamp = gofmt::FormatRFC3339Nine(clock_(), zone_);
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

struct State {
    explicit State(const Options& o)
        : source(std::make_shared<observable::Queue<Event>>(kSourceBacklog)),
          stream(observable::NewObservable<Event>(source)),
          printer(o) {}

    std::atomic<int64_t> level{static_cast<int64_t>(LogLevel::kInfo)};
    observable::Iterable<Event> source;
    std::unique_ptr<observable::Observable<Event>> stream;
    Printer printer;
};

// The live state; made on first use and never destroyed, so that logging keeps working while the
// process exits. ResetForTest swaps in another.
std::atomic<std::shared_ptr<State>>& Current() {
    static auto* current = new std::atomic<std::shared_ptr<State>>(std::make_shared<State>(Options{}));
    return *current;
}

std::shared_ptr<State> Get() { return Current().load(std::memory_order_acquire); }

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

void detail::Emit(LogLevel level, std::string message) {
    std::shared_ptr<State> s = Get();
    s->source->Send(Event{level, message});
    if (s->level.load(std::memory_order_relaxed) > static_cast<int64_t>(level)) return;
    switch (level) {
        case LogLevel::kDebug:
            s->printer.Print(Severity::kDebug, message);
            break;
        case LogLevel::kInfo:
            s->printer.Print(Severity::kInfo, message);
            break;
        case LogLevel::kWarning:
            s->printer.Print(Severity::kWarning, message);
            break;
        case LogLevel::kError:
            s->printer.Print(Severity::kError, message);
            break;
        default:
            break;  // silent and unknown levels never print
    }
}

void detail::Fatal(std::string message) {
    Get()->printer.Print(Severity::kFatal, message);
    std::_Exit(1);
}

void SetLevel(LogLevel level) { Get()->level.store(static_cast<int64_t>(level), std::memory_order_relaxed); }

LogLevel CurrentLevel() { return static_cast<LogLevel>(Get()->level.load(std::memory_order_relaxed)); }

observable::Subscription<Event> Subscribe() {
    auto sub = Get()->stream->Subscribe();
    return sub.Ok() ? *sub : nullptr;
}

void UnSubscribe(const observable::Subscription<Event>& sub) { Get()->stream->UnSubscribe(sub); }

void singLogger::Log(Op op, std::string text) const {
    switch (op) {
        case Op::kTrace:
        case Op::kDebug:
            detail::Emit(LogLevel::kDebug, std::move(text));
            return;
        case Op::kInfo:
            detail::Emit(LogLevel::kInfo, std::move(text));
            return;
        case Op::kWarn:
            detail::Emit(LogLevel::kWarning, std::move(text));
            return;
        case Op::kError:
            detail::Emit(LogLevel::kError, std::move(text));
            return;
        case Op::kFatal:
        case Op::kPanic:
            detail::Fatal(std::move(text));
    }
}

void singInfoToDebugLogger::Log(Op op, std::string text) const {
    singLogger::Log(op == Op::kInfo ? Op::kDebug : op, std::move(text));
}

const singLogger LibraryLogger;
const singInfoToDebugLogger LibraryInfoAsDebugLogger;

void ResetForTest(Options options) {
    Current().store(std::make_shared<State>(options), std::memory_order_release);
}

}  // namespace core::log
