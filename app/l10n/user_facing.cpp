#include "app/l10n/user_facing.h"

#include "app/common/dav.h"
#include "app/enum/errors.h"
#include "app/l10n/lookup.h"
#include "app_localizations.h"

namespace app::l10n {

std::optional<std::string> networkErrorMessage(const std::exception& error, const AppLocalizations& l10n) {
    if (const auto* core = dynamic_cast<const enums::CoreMethodException*>(&error)) {
        if (core->code() == "request_bad_response") return l10n.networkException();
        if (core->code() == "request_error") return l10n.unknownNetworkError();
        return std::nullopt;
    }
    // The app's HTTP client: an error status is a bad response; no response at all (refused, timed
    // out, TLS, cancelled) is one of the others.
    if (dynamic_cast<const common::DAVException*>(&error)) return l10n.networkException();
    if (dynamic_cast<const common::HttpClientError*>(&error)) return l10n.unknownNetworkError();
    return std::nullopt;
}

std::optional<std::string> coreLaunchBlockedMessage(const std::exception& error,
                                                    const AppLocalizations& l10n) {
    const auto code = enums::launchOsError(error);
    const auto reason = enums::coreLaunchBlockReason(error);
    if (!code || !reason) return std::nullopt;
    switch (*reason) {
        case enums::CoreLaunchBlockReason::antivirus:
            return l10n.coreBlockedByAntivirusTip(*code);
        case enums::CoreLaunchBlockReason::policy:
            return l10n.coreBlockedByPolicyTip(*code);
        case enums::CoreLaunchBlockReason::signature: {
            auto state = enums::SmartAppControlState::unknown;
            try {
                if (enums::smartAppControlStateReader) state = enums::smartAppControlStateReader();
            } catch (...) {
                // An unreadable state counts as unknown.
            }
            if (state == enums::SmartAppControlState::on) return l10n.coreBlockedBySmartAppControlTip(*code);
            return l10n.coreSignatureInvalidTip(*code);
        }
    }
    return std::nullopt;
}

std::string userFacingErrorMessage(const std::exception& error, const AppLocalizations& l10n) {
    if (auto m = networkErrorMessage(error, l10n)) return *m;
    if (auto m = coreLaunchBlockedMessage(error, l10n)) return *m;
    if (const auto* core = dynamic_cast<const enums::CoreMethodException*>(&error)) return core->message();
    return error.what();
}

std::string userFacingErrorMessage(const std::exception_ptr& error, const AppLocalizations& l10n) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return userFacingErrorMessage(e, l10n);
    } catch (...) {
    }
    // Not an exception of ours or the standard library's: the catalog's word for an error.
    return message("error");
}

}  // namespace app::l10n
