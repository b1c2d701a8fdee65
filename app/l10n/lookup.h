#pragma once

// The message catalog service: the registry of tables by locale name, the process-wide current
// locale name, and the lookups behind the accessors with English as the fallback.
//
// A `load` registers and switches on the UI thread; lookups may run on any thread. What a lookup
// needs (the current name, the table found for it, its plural rules) is one immutable state that
// every change publishes whole, so a lookup takes no lock and never repeats the fallback search.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n/arg.h"

namespace app::l10n {

enum class PluralCategory { zero, one, two, few, many, other };

// The four table names, in the order of the supported locales.
inline constexpr std::string_view kTableNames[] = {"en", "ja", "ru", "zh_CN"};

// "en_us" -> "en_US"; names of up to four characters and those whose part after the language is
// four characters or longer stay as they are.
std::string canonicalizedLocale(std::string_view name);
// The name itself, then, for language_Script_REGION, language_REGION, then the language in lower
// case; each form once.
std::vector<std::string> localeFallbacks(std::string_view name);

// Registers the table for a locale name (or its first fallback that is a table name). False, and
// nothing changes, when there is none.
bool initializeMessages(std::string_view name);
// Makes `name` current (as given: callers pass the canonical name).
void setCurrentLocale(std::string name);
std::optional<std::string> currentLocale();
// The registered names, and how many registrations there have been.
std::vector<std::string> registeredLocales();
std::size_t registrationCount();

// The plural category of `count` under the current locale's CLDR rules. Only finite whole or real
// numbers from 0 up to 2^53 are placed; negative, non-finite and larger counts are "other".
PluralCategory pluralCategory(double count);

// The message of `key` (an index of the shared key table) in the current locale's table, else
// `english`.
std::string lookupMessage(std::size_t key, std::string_view english, std::span<const Arg> args);
// A plural message: the current table's entry when there is one; else `one` for a count of exactly
// 1 (when there is a one form) and `other` for every other category.
std::string lookupPlural(const Arg& count, std::size_t key, std::span<const Arg> args,
                         const std::optional<std::string>& one, std::string_view other);

// The index of a key in the shared table, or nothing.
std::optional<std::size_t> keyIndex(std::string_view key);
std::size_t keyCount();
std::string_view keyAt(std::size_t index);
// The message of a key by name in the current locale (English when no table is in force), for code
// that holds message keys as data. Fails with enums::ArgumentError on an unknown key or a wrong
// number of arguments.
std::string message(std::string_view key, std::span<const Arg> args = {});
// The same in one table, by its name ("en", "ja", "ru", "zh_CN"), or nothing for another name.
std::optional<std::string> messageIn(std::string_view table, std::string_view key,
                                     std::span<const Arg> args = {});

// Forgets every registration and the current locale (tests only).
void resetLookupForTesting();

}  // namespace app::l10n
