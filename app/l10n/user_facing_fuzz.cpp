// userFacingErrorMessage over arbitrary helper details and messages: input is a message, a NUL,
// then the details as JSON text (when it parses). It always gives a sentence and never fails.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/enum/errors.h"
#include "app/l10n/user_facing.h"
#include "app_localizations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace app;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string message(input.substr(0, split));
    nlohmann::json details;
    if (split != std::string_view::npos) {
        details = nlohmann::json::parse(input.substr(split + 1), nullptr, false);
        if (details.is_discarded()) details = nullptr;
    }
    static l10n::AppLocalizations localizations;
    const enums::HelperException helper("processLaunchFailed", message, details);
    if (userFacingErrorMessage(helper, localizations).empty()) __builtin_trap();
    const enums::DesktopCoreFailure failure("start", std::make_exception_ptr(helper));
    (void)enums::launchOsError(failure);
    if (userFacingErrorMessage(failure, localizations).empty()) __builtin_trap();
    return 0;
}
