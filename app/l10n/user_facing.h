#pragma once

// The one sentence a user sees for a failed operation.

#include <exception>
#include <optional>
#include <string>

namespace app::l10n {

class AppLocalizations;

// "request_bad_response" and an HTTP error status: networkException; "request_error" and the HTTP
// client's other failures: unknownNetworkError; nothing for other errors.
std::optional<std::string> networkErrorMessage(const std::exception& error, const AppLocalizations& l10n);
// The sentence for a core start that Windows refused, carrying its error code; nothing otherwise.
std::optional<std::string> coreLaunchBlockedMessage(const std::exception& error,
                                                    const AppLocalizations& l10n);
// The first of the two above, else a core call error's own message, else the error's text.
std::string userFacingErrorMessage(const std::exception& error, const AppLocalizations& l10n);
std::string userFacingErrorMessage(const std::exception_ptr& error, const AppLocalizations& l10n);

}  // namespace app::l10n
