// The locale road: a stored locale text -> locale -> canonical name -> fallback forms -> load ->
// one plain and one plural lookup. Nothing may fail, and the texts are those of some table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/l10n/lookup.h"
#include "app_localizations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace app::l10n;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto locale = getLocaleForString(text);
    if (!locale) return 0;
    const std::string name = localeName(*locale);
    (void)localeFallbacks(name);
    auto l = AppLocalizations::load(*locale);
    const std::string cancel = l->cancel();
    const std::string hours = l->hoursCount(static_cast<double>(size % 30));
    if (cancel.empty() || hours.empty()) __builtin_trap();
    return 0;
}
