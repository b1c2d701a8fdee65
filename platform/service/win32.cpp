#include <string>

#include "platform/service/service.h"

namespace platform::service {

namespace {

class Win32ErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override {
        switch (code) {
            case kErrorFileNotFound:
                return "The system cannot find the file specified.";
            case kErrorAccessDenied:
                return "Access is denied.";
            case kErrorInvalidHandle:
                return "The handle is invalid.";
            case kErrorInvalidParameter:
                return "The parameter is incorrect.";
            case kErrorCallNotImplemented:
                return "This function is not supported on this system.";
            case kErrorInvalidName:
                return "The service name is not valid.";
            case kErrorInvalidServiceControl:
                return "The requested control is not valid for this service.";
            case kErrorServiceRequestTimeout:
                return "The service did not respond to the start or control request in a timely fashion.";
            case kErrorServiceAlreadyRunning:
                return "An instance of the service is already running.";
            case kErrorServiceDoesNotExist:
                return "The specified service does not exist as an installed service.";
            case kErrorServiceCannotAcceptCtrl:
                return "The service cannot accept control messages at this time.";
            case kErrorServiceNotActive:
                return "The service has not been started.";
            case kErrorFailedServiceControllerConnect:
                return "The service process could not connect to the service controller.";
            case kErrorProcessAborted:
                return "The process terminated unexpectedly.";
            case kErrorServiceMarkedForDelete:
                return "The specified service has been marked for deletion.";
            case kErrorServiceExists:
                return "The specified service already exists.";
            default:
                return "Win32 error " + std::to_string(code);
        }
    }
};

bool NeedsQuoting(std::string_view arg) {
    return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

const std::error_category& Win32Category() {
    static const Win32ErrorCategory category;
    return category;
}

std::error_code Win32Error(int code) { return std::error_code(code, Win32Category()); }

std::string QuoteArgument(std::string_view arg) {
    if (!NeedsQuoting(arg)) return std::string(arg);
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only in front of a quote: double them there, and escape the quote.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    auto blank = [&](size_t at) { return at < line.size() && (line[at] == ' ' || line[at] == '\t'); };
    // The program name: up to the closing quote when quoted, else up to the first blank; backslashes
    // are plain characters in it.
    while (blank(i)) ++i;
    if (i >= line.size()) return out;
    std::string program;
    if (line[i] == '"') {
        size_t end = line.find('"', i + 1);
        program = std::string(
            line.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
        i = end == std::string_view::npos ? line.size() : end + 1;
    } else {
        while (i < line.size() && !blank(i)) program += line[i++];
    }
    out.push_back(std::move(program));
    for (;;) {
        while (blank(i)) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(i))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    arg += '"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';  // "" inside quotes is a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (quoted || !blank(i))) arg += line[i++];
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace platform::service
