#include "app/common/log.h"

#include <cstdio>
#include <mutex>

#include "app/common/format.h"

namespace app::common {

CommonPrint commonPrint;
const BootGuard bootGuard;

namespace {

// The logger is called from the UI thread and from background workers (settings readers run in
// both); the attached functions are swapped under this lock.
std::mutex logMutex;
CommonPrint::Ring logRing;
CommonPrint::Output logOutput;

}  // namespace

void CommonPrint::log(std::string_view text, enums::LogLevel level) {
    std::string line = "[APP] ";
    line += text;
    // Called outside the lock, so that what they do may log in turn.
    Ring ring;
    Output output;
    {
        std::lock_guard lock(logMutex);
        ring = logRing;
        output = logOutput;
    }
    if (output) {
        output(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (ring) ring(level, line, showFull(DateTime::now()));
}

void CommonPrint::setRing(Ring ring) {
    std::lock_guard lock(logMutex);
    logRing = std::move(ring);
}

void CommonPrint::setOutput(Output output) {
    std::lock_guard lock(logMutex);
    logOutput = std::move(output);
}

std::string compactError(const std::exception& e) { return e.what(); }

std::string compactError(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return compactError(x);
    } catch (...) {
        return "unknown error";
    }
}

std::string BootDecision::toString() const {
    return "BootDecision(none, failures: " + std::to_string(failures) +
           ", profile: null, confirmed: " + (confirmed ? "true" : "false") + ", exit: -)";
}

BootDecision BootGuard::evaluate(bool, const std::optional<std::int64_t>&) const { return {}; }

}  // namespace app::common
