/*
 * Turns a caught exception into a PanicError whose text joins the exception's message with a
 * backtrace taken while wrapping it.
 */
#include "core/engine/common/singleflight/singleflight.h"

#include <execinfo.h>

#include <cstdlib>

namespace core::singleflight {

// text_ reads the member stack_, which is declared earlier and so already initialised; the
// parameter has been moved from by then.
PanicError::PanicError(std::exception_ptr value, std::string valueText, std::string stack)
    : value_(std::move(value)), stack_(std::move(stack)), text_(valueText + "\n\n" + stack_) {}

namespace detail {

namespace {

// Rethrowing is how the type behind an exception_ptr is found.
std::string Describe(const std::exception_ptr& raised) {
    try {
        std::rethrow_exception(raised);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "unknown exception";
    }
}

// The frames of the calling thread, one per line, without the first line (this function's own).
std::string CurrentStack() {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::string text;
    if (char** names = backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i) {
            text += names[i];
            text += '\n';
        }
        // backtrace_symbols returns one malloc'd block, so a single free releases the strings too.
        std::free(names);
    }
    if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(0, nl + 1);
    return text;
}

}  // namespace

std::exception_ptr newPanicError(std::exception_ptr raised) {
    return std::make_exception_ptr(PanicError(raised, Describe(raised), CurrentStack()));
}

}  // namespace detail

}  // namespace core::singleflight
