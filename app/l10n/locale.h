#pragma once

// Locale values and the delegate that the view layer's localization scope calls.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app::l10n {

class AppLocalizations;

// A language code with optional script and country codes, each read in its current form
// (deprecated codes replaced by their preferred values: "iw" reads as "he", "DD" as "DE").
class Locale {
  public:
    explicit Locale(std::string_view language, std::optional<std::string_view> script = std::nullopt,
                    std::optional<std::string_view> country = std::nullopt);
    const std::string& languageCode() const { return language_; }
    const std::optional<std::string>& scriptCode() const { return script_; }
    const std::optional<std::string>& countryCode() const { return country_; }
    // language, script, country joined by "_": en, zh_CN, zh_Hans_CN.
    std::string toString() const;
    bool operator==(const Locale&) const = default;

  private:
    std::string language_;
    std::optional<std::string> script_;
    std::optional<std::string> country_;
};

// en, ja, ru, zh_CN, in this order.
const std::array<Locale, 4>& supportedLocales();

// The supported locale that a requested one resolves to, as the UI's localization scope matches
// it: that of its language (any Chinese locale, zh_TW and zh_Hans_CN among them, gives zh_CN),
// else English.
Locale resolveLocale(const Locale& requested);

// "en" -> en; "zh_CN" -> zh with country CN; "zh_Hans_CN" -> zh, Hans, CN; parts are used as they
// come ("zh_Hans" has the country Hans); four or more parts, or no text, give nothing.
std::optional<Locale> getLocaleForString(std::optional<std::string_view> text);

// The system's primary locale (LC_ALL, LC_MESSAGES, LANG).
Locale systemLocale();

// The name `load` gives a locale: the language alone when the country is present but empty,
// else its text form; then canonicalised.
std::string localeName(const Locale& locale);

class AppLocalizationDelegate {
  public:
    // True when the language is one of the four; script and country play no part.
    bool isSupported(const Locale& locale) const;
    std::shared_ptr<AppLocalizations> load(const Locale& locale) const;
    bool shouldReload(const AppLocalizationDelegate&) const { return false; }
};

}  // namespace app::l10n
