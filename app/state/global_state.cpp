#include "app/state/global_state.h"

#include "app/common/log.h"
#include "app/core/core_rpc.h"

namespace app::state {

using common::commonPrint;
using enums::LogLevel;

namespace {

// Without a shell, notices and dialogs go to the log and every question is declined.
class LoggedDialogs : public Dialogs {
  public:
    void showNotifier(const std::string& text, enums::MessageLevel level) override {
        commonPrint.log("notice (" + std::string(enums::NameOf(level)) + "): " + text);
    }
    Deferred<bool> showMessage(const std::string& text, const std::string& title) override {
        commonPrint.log("dialog " + title + ": " + text);
        return Deferred<bool>::ready(false);
    }
    Deferred<bool> showDisclaimer() override {
        commonPrint.log("disclaimer shown without a shell to answer it");
        return Deferred<bool>::ready(false);
    }
};

std::unique_ptr<Dialogs>& dialogsSlot() {
    static auto* slot = new std::unique_ptr<Dialogs>(std::make_unique<LoggedDialogs>());
    return *slot;
}

std::unique_ptr<GlobalState>& stateSlot() {
    static auto* slot = new std::unique_ptr<GlobalState>(std::make_unique<GlobalState>());
    return *slot;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

Dialogs& dialogs() { return *dialogsSlot(); }
void setDialogs(std::unique_ptr<Dialogs> d) {
    dialogsSlot() = d ? std::move(d) : std::make_unique<LoggedDialogs>();
}

GlobalState& globalState() { return *stateSlot(); }
void resetGlobalState() { stateSlot() = std::make_unique<GlobalState>(); }

std::string PackageUa(const PackageInfo& info) {
    return "zelk-varnel/v" + info.version + " compatible-client/1.0 Platform/windows";
}

std::string userFacingErrorMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::CoreMethodException& e) {
        if (e.code() == "request_bad_response")
            return "Network error, please check your connection and try again";
        if (e.code() == "request_error") return "Unknown network error";
        return e.message();
    } catch (...) {
        return common::compactError(error);
    }
}

void GlobalState::setAttached(std::function<void(LogLevel, const std::string&, const std::string&)> ring) {
    isAttached_ = true;
    if (ring) commonPrint.setRing(std::move(ring));
}

void GlobalState::reportFailure(std::exception_ptr error, const SafeRunOptions& options) {
    const std::string compact = common::compactError(error);
    commonPrint.log(options.title ? *options.title + " ===> " + compact : compact, LogLevel::warning);
    const std::string text = userFacingErrorMessage(error);
    if (options.silence) {
        dialogs().showNotifier(text, enums::MessageLevel::error);
    } else {
        // Not waited for.
        dialogs().showMessage(text, options.title.value_or("Tip"));
    }
}

std::string GlobalState::ua() const {
    if (globalUa) {
        const std::string mine = Trim(globalUa());
        if (!mine.empty()) return mine;
    }
    return packageInfo.isSet() ? Trim(PackageUa(packageInfo.get())) : std::string();
}

}  // namespace app::state
