/*
 * Turns locale texts into Locale values and matches them against the supported four.
 * getLocaleForString splits a text at underscores, and systemLocale feeds it the system's name.
 * Both end in the constructor, which passes language and country through ICU, so later comparisons
 * see one spelling of each code. resolveLocale and isSupported compare only the language, while
 * localeName produces the canonical name that the lookup works with.
 */
#include "app/l10n/locale.h"

#include <unicode/locid.h>

#include <QLocale>
#include <algorithm>

#include "app/l10n/lookup.h"
#include "app_localizations.h"

namespace app::l10n {

namespace {

// An empty text does not pass, although all_of alone would accept it.
bool allOf(std::string_view s, bool (*pred)(char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ICU's preferred value of a deprecated language code; other texts stay as they are.
std::string currentLanguage(std::string_view code) {
    // Only text shaped like a language code reaches ICU. Four letters are left out because that is
    // the length of a script code.
    if (!(code.size() >= 2 && code.size() <= 8 && code.size() != 4 && allOf(code, isAlpha)))
        return std::string(code);
    icu::Locale canonical = icu::Locale::createCanonical(std::string(code).c_str());
    std::string language = canonical.isBogus() ? "" : canonical.getLanguage();
    return language.empty() ? std::string(code) : language;
}

std::string currentCountry(std::string_view code) {
    if (!((code.size() == 2 && allOf(code, isAlpha)) || (code.size() == 3 && allOf(code, isDigit))))
        return std::string(code);
    // ICU reads a country only as part of a locale, so it is put behind the undetermined language:
    // DD is read as und_DD and comes back as DE.
    icu::Locale canonical = icu::Locale::createCanonical(("und_" + std::string(code)).c_str());
    std::string country = canonical.isBogus() ? "" : canonical.getCountry();
    return country.empty() ? std::string(code) : country;
}

}  // namespace

Locale::Locale(std::string_view language, std::optional<std::string_view> script,
               std::optional<std::string_view> country)
    : language_(currentLanguage(language)) {
    if (script) script_ = std::string(*script);
    if (country) country_ = currentCountry(*country);
}

std::string Locale::toString() const {
    std::string s = language_;
    if (script_) s += "_" + *script_;
    if (country_) s += "_" + *country_;
    return s;
}

const std::array<Locale, 4>& supportedLocales() {
    static const std::array<Locale, 4> locales{Locale("en"), Locale("ja"), Locale("ru"),
                                               Locale("zh", std::nullopt, "CN")};
    return locales;
}

Locale resolveLocale(const Locale& requested) {
    for (const Locale& l : supportedLocales()) {
        if (l.languageCode() == requested.languageCode()) return l;
    }
    // The fallback relies on English being first in the list.
    return supportedLocales()[0];
}

std::optional<Locale> getLocaleForString(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text->size(); ++i) {
        if (i == text->size() || (*text)[i] == '_') {
            parts.push_back(text->substr(start, i - start));
            // An empty text still yields one empty part, so the count below is never zero.
            if (parts.size() > 3) return std::nullopt;
            start = i + 1;
        }
    }
    switch (parts.size()) {
        case 1:
            return Locale(parts[0]);
        case 2:
            return Locale(parts[0], std::nullopt, parts[1]);
        default:
            return Locale(parts[0], parts[1], parts[2]);
    }
}

Locale systemLocale() {
    const std::string name = QLocale::system().name().toStdString();
    if (auto locale = getLocaleForString(name)) return *locale;
    return Locale("en");
}

std::string localeName(const Locale& locale) {
    // A text such as "en_" has a country that is present but empty. toString would keep the
    // trailing underscore, so the language is used alone.
    const std::string name =
        locale.countryCode() && locale.countryCode()->empty() ? locale.languageCode() : locale.toString();
    return canonicalizedLocale(name);
}

bool AppLocalizationDelegate::isSupported(const Locale& locale) const {
    const auto& all = supportedLocales();
    return std::any_of(all.begin(), all.end(),
                       [&](const Locale& l) { return l.languageCode() == locale.languageCode(); });
}

std::shared_ptr<AppLocalizations> AppLocalizationDelegate::load(const Locale& locale) const {
    return AppLocalizations::load(locale);
}

}  // namespace app::l10n
