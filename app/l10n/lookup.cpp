/*
 * Finds the text of a message for the current locale and fills in its arguments.
 * initializeMessages registers a table and setCurrentLocale names the locale. Each changes the
 * registry under its mutex and then publishes a new immutable State holding the chosen table and
 * plural rules. Lookups read the latest State without a lock and hand the entry to applyEntry,
 * which returns plain text or calls the function of an argument message. Until both steps have
 * been taken, and when no registered table fits, texts come out in English.
 */
#include "app/l10n/lookup.h"

#include <unicode/locid.h>
#include <unicode/plurrule.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "app/enum/enums.h"
#include "app/enum/errors.h"
#include "app/l10n/catalog.h"

namespace app::l10n {

namespace {

const intl::Catalog* findExact(std::string_view name) {
    if (name == "en") return &intl::en::kCatalog;
    if (name == "ja") return &intl::ja::kCatalog;
    if (name == "ru") return &intl::ru::kCatalog;
    if (name == "zh_CN") return &intl::zhCN::kCatalog;
    return nullptr;
}

bool isTableName(std::string_view name) {
    return std::find(std::begin(kTableNames), std::end(kTableNames), name) != std::end(kTableNames);
}

// What a lookup reads: published whole, never changed once published.
struct State {
    bool initialized = false;
    std::optional<std::string> current;
    // Null until the registry is initialised and a current locale has a registered table among its
    // fallbacks. Lookups then use the English text.
    const intl::Catalog* table = nullptr;
    std::unique_ptr<icu::PluralRules> rules;
};

// The mutex guards every field except published, which lookups read without it.
struct Registry {
    std::mutex mutex;
    std::map<std::string, const intl::Catalog*, std::less<>> tables;
    bool initialized = false;
    std::optional<std::string> current;
    // Counts tables, not names: one registration may enter a table under two spellings.
    std::size_t registrations = 0;
    // Every state published so far stays alive, so a lookup never reads a freed one; there is one
    // per load.
    std::vector<std::unique_ptr<State>> states;
    std::atomic<const State*> published{nullptr};
};

Registry& registry() {
    static Registry r;
    return r;
}

// The acquire pairs with the release in publish, so a reader that sees the pointer also sees the
// finished State behind it. Before the first publication the shared empty State stands in.
const State& state() {
    static const State empty;
    const State* s = registry().published.load(std::memory_order_acquire);
    return s ? *s : empty;
}

bool isLetters(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}
bool isDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The well-formed language, script and region of a name ("" when the language is not one): ICU's
// plural data lookup copies the name into fixed buffers, so it only ever sees these short codes.
std::string icuName(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size() && parts.size() < 4; ++i) {
        if (i == name.size() || name[i] == '_' || name[i] == '-') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.empty() || parts[0].size() < 2 || parts[0].size() > 8 || !isLetters(parts[0])) return {};
    std::string out(parts[0]);
    std::size_t i = 1;
    // The index moves on only when a script was taken, so the region is looked for right after the
    // language or right after the script. zh_CN and zh_Hans_CN both keep their region, and what
    // follows it is dropped: en_US_POSIX becomes en_US.
    if (i < parts.size() && parts[i].size() == 4 && isLetters(parts[i])) out += "_" + std::string(parts[i++]);
    if (i < parts.size() &&
        ((parts[i].size() == 2 && isLetters(parts[i])) || (parts[i].size() == 3 && isDigits(parts[i]))))
        out += "_" + std::string(parts[i]);
    return out;
}

std::unique_ptr<icu::PluralRules> rulesFor(const std::optional<std::string>& name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules;
    const std::string codes = name ? icuName(*name) : std::string();
    if (!codes.empty()) {
        // ICU reads the name in its canonical form ("iw" as "he"); a name it cannot read takes the
        // root rules, which have only "other".
        icu::Locale locale = icu::Locale::createCanonical(codes.c_str());
        if (!locale.isBogus()) rules.reset(icu::PluralRules::forLocale(locale, status));
    }
    if (!rules || U_FAILURE(status)) {
        // ICU functions do nothing when they are handed a failed status, so it has to be cleared
        // before the default rules are made.
        status = U_ZERO_ERROR;
        rules.reset(icu::PluralRules::createDefaultRules(status));
    }
    return rules;
}

// Publishes the registry's current view; the caller holds the mutex.
void publish(Registry& r, bool newRules) {
    auto s = std::make_unique<State>();
    s->initialized = r.initialized;
    s->current = r.current;
    // The first registered fallback wins. For zh_Hans_CN the forms are zh_Hans_CN, zh_CN and zh,
    // so a registered zh_CN table is found at the second step.
    if (r.initialized && r.current) {
        for (const auto& form : localeFallbacks(*r.current)) {
            auto it = r.tables.find(form);
            if (it != r.tables.end()) {
                s->table = it->second;
                break;
            }
        }
    }
    // Relaxed order is enough because this pointer is written only under the mutex that the caller
    // holds.
    const State* old = r.published.load(std::memory_order_relaxed);
    // Rules depend only on the locale name. When it has not changed they are cloned from the
    // previous State, since each State owns its own copy.
    if (newRules || !old)
        s->rules = rulesFor(r.current);
    else
        s->rules.reset(old->rules->clone());
    r.published.store(s.get(), std::memory_order_release);
    // Moving the unique_ptr leaves the State at the same address, so the pointer stored above
    // stays valid.
    r.states.push_back(std::move(s));
}

PluralCategory categoryOf(const icu::UnicodeString& keyword) {
    if (keyword == u"zero") return PluralCategory::zero;
    if (keyword == u"one") return PluralCategory::one;
    if (keyword == u"two") return PluralCategory::two;
    if (keyword == u"few") return PluralCategory::few;
    if (keyword == u"many") return PluralCategory::many;
    return PluralCategory::other;
}

double countOf(const Arg& count) {
    auto n = count.number();
    if (!n) throw enums::ArgumentError("A plural count must be a number", "count", count.text());
    return *n;
}

std::string wholeMinutes(const Arg& seconds) {
    auto n = seconds.number();
    // The bound lies just under the largest long long, about 9.22e18, so the conversion below
    // stays in range. Values that cannot be converted are shown as their own text.
    if (!n || !std::isfinite(*n) || std::fabs(*n) >= 9.2e18) return seconds.text();
    // The fraction is cut towards zero: 90 seconds give 1 and 59 give 0.
    return std::to_string(static_cast<long long>(std::trunc(*n / 60)));
}

void appendComposed(std::string& out, const char* text, std::size_t size, std::span<const Arg> args) {
    // Arguments are inserted once; their own braces or markers are never read again.
    std::size_t i = 0;
    while (i < size) {
        const char c = text[i];
        if ((c == '\x01' || c == '\x02') && i + 1 < size) {
            // The digit 1 becomes index 0. A byte below 1 turns into a huge unsigned number, so
            // the check on the next line covers both ends, and a marker without an argument adds
            // nothing.
            const std::size_t n = static_cast<std::size_t>(text[i + 1] - '1');
            if (n < args.size()) out += c == '\x01' ? args[n].text() : wholeMinutes(args[n]);
            i += 2;
            continue;
        }
        std::size_t next = i;
        while (next < size && text[next] != '\x01' && text[next] != '\x02') ++next;
        out.append(text + i, next - i);
        i = next;
    }
}

// The key must be below kKeyCount, which the callers make sure of. A plain entry ignores its
// arguments.
std::string applyEntry(const intl::Catalog& table, std::size_t key, std::span<const Arg> args) {
    const intl::Entry& e = table.entries[key];
    if (e.fn < 0) return std::string(e.text, e.size);
    return table.fns[e.fn](args);
}

// The enumerations' descriptions come from the catalogs wherever they are linked.
const bool kEnumTexts = [] {
    // Runs during static initialisation, and the constant exists only to make that happen. The
    // lambda adapts message to a hook that passes nothing but the key.
    enums::messageText = [](std::string_view key) { return message(key); };
    return true;
}();

}  // namespace

std::string canonicalizedLocale(std::string_view name) {
    // Up to four characters are returned as they are, which also keeps the reads of name[2] and
    // name[3] within the text.
    if (name.size() <= 4) return std::string(name);
    std::size_t sep = std::string_view::npos;
    if (name[2] == '-' || name[2] == '_')
        sep = 2;
    else if (name[3] == '-' || name[3] == '_')
        sep = 3;
    if (sep == std::string_view::npos) return std::string(name);
    std::string region(name.substr(sep + 1));
    // Short regions are put in upper case, so zh-cn becomes zh_CN. Longer remainders keep their
    // case: zh_Hans_CN has the remainder Hans_CN and stays as it is.
    if (region.size() < 4)
        std::transform(region.begin(), region.end(), region.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return std::string(name.substr(0, sep)) + "_" + region;
}

// Lists the names to try, the most specific first and without repeats: zh_Hans_CN gives
// zh_Hans_CN, zh_CN and zh, while en gives only en. The result always begins with the name itself.
std::vector<std::string> localeFallbacks(std::string_view name) {
    std::vector<std::string> out{std::string(name)};
    auto add = [&](std::string s) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '_' || name[i] == '-') {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() == 3 && parts[1].size() == 4) add(std::string(parts[0]) + "_" + std::string(parts[2]));
    std::string language(parts[0]);
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    add(language);
    return out;
}

bool initializeMessages(std::string_view name) {
    std::string tableName;
    for (const auto& form : localeFallbacks(name)) {
        if (isTableName(form)) {
            tableName = form;
            break;
        }
    }
    // An unsupported name leaves the registry untouched.
    if (tableName.empty()) return false;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.initialized = true;
    if (!r.tables.contains(tableName)) {
        const std::string canonical = canonicalizedLocale(tableName);
        const intl::Catalog* table = nullptr;
        for (const auto& form : localeFallbacks(canonical)) {
            if ((table = findExact(form))) break;
        }
        // The table is entered under its own name and its canonical one, so the search in publish
        // finds it by either spelling.
        r.tables[tableName] = table;
        r.tables[canonical] = table;
        ++r.registrations;
    }
    // The locale is the same as before, so the existing plural rules are kept.
    publish(r, false);
    return true;
}

// May come before or after initializeMessages, because publish works out the table again from the
// whole registry each time. The name is stored as given; making it canonical is left to the
// caller.
void setCurrentLocale(std::string name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.current = std::move(name);
    publish(r, true);
}

std::optional<std::string> currentLocale() { return state().current; }

std::vector<std::string> registeredLocales() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    for (const auto& [name, table] : r.tables) out.push_back(name);
    return out;
}

std::size_t registrationCount() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.registrations;
}

PluralCategory pluralCategory(double count) {
    // 9007199254740992 is 2^53, above which a double cannot hold every whole number. Negative
    // counts are caught here because the plural rules work on the absolute value, which would make
    // -1 a "one".
    if (!std::isfinite(count) || count < 0 || count > 9007199254740992.0) return PluralCategory::other;
    const State& s = state();
    // Without published rules only a count of exactly 1 is singular.
    if (!s.rules) return count == 1 ? PluralCategory::one : PluralCategory::other;
    return categoryOf(s.rules->select(count));
}

std::string lookupMessage(std::size_t key, std::string_view english, std::span<const Arg> args) {
    // The State is fetched once, so the flag and the table tested below belong to the same
    // publication even if another thread loads a locale meanwhile.
    const State& s = state();
    if (!s.initialized || !s.table || key >= intl::kKeyCount) return std::string(english);
    return applyEntry(*s.table, key, args);
}

std::string lookupPlural(const Arg& count, std::size_t key, std::span<const Arg> args,
                         const std::optional<std::string>& one, std::string_view other) {
    // The count is checked before the table is, so a count that is not a number throws whether or
    // not a table is loaded.
    const double n = countOf(count);
    const State& s = state();
    if (s.initialized && s.table && key < intl::kKeyCount) return applyEntry(*s.table, key, args);
    // The English forms: the one form holds the digit 1 itself, so only a count of exactly 1 takes it.
    if (n == 1 && one) return *one;
    return std::string(other);
}

std::optional<std::size_t> keyIndex(std::string_view key) {
    const auto* begin = std::begin(intl::kKeys);
    const auto* end = std::end(intl::kKeys);
    // The binary search needs the keys in ascending order. It stops at the first key not less than
    // the one asked for, so the next line still has to test for equality.
    const auto* it = std::lower_bound(begin, end, key);
    if (it == end || *it != key) return std::nullopt;
    return static_cast<std::size_t>(it - begin);
}

std::size_t keyCount() { return intl::kKeyCount; }
// The index is not checked; it must be below keyCount.
std::string_view keyAt(std::size_t index) { return intl::kKeys[index]; }

std::string message(std::string_view key, std::span<const Arg> args) {
    auto index = keyIndex(key);
    if (!index) throw enums::ArgumentError("Unknown message key", "key", std::string(key));
    const State& s = state();
    // Without a usable table the English one answers, so a known key gives a text even before
    // anything is loaded.
    const intl::Catalog& table = s.initialized && s.table ? *s.table : intl::en::kCatalog;
    return applyEntry(table, *index, args);
}

std::optional<std::string> messageIn(std::string_view table, std::string_view key,
                                     std::span<const Arg> args) {
    // The table is taken by its exact name and need not be registered. The plural category still
    // comes from the current locale's rules, not from the language of this table.
    const intl::Catalog* catalog = findExact(table);
    auto index = keyIndex(key);
    if (!catalog || !index) return std::nullopt;
    return applyEntry(*catalog, *index, args);
}

void resetLookupForTesting() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.tables.clear();
    r.initialized = false;
    r.current.reset();
    r.registrations = 0;
    // The pointer is cleared before the states are freed, so a later lookup gets the empty State.
    // No lookup may be running on another thread during this call.
    r.published.store(nullptr, std::memory_order_release);
    r.states.clear();
}

namespace intl {

std::string compose(const ArgMessage& message, std::span<const Arg> args) {
    if (args.size() != message.arity)
        throw enums::ArgumentError("Wrong number of message arguments", "arguments",
                                   std::to_string(message.arity));
    // Index 5 is the "other" form, the one that a message without plurals has. It stays chosen
    // unless a more fitting form has a text.
    const Form* form = &message.forms[5];
    if (message.selector) {
        // The selector counts from 1. The arity check above has to come first, so that the
        // argument it points at is there.
        const double n = countOf(args[message.selector - 1]);
        const Form& one = message.forms[static_cast<int>(PluralCategory::one)];
        // A count of exactly 1 takes the "one" form directly, whatever the current rules say.
        // Other counts go through the rules, and a category without a text falls back to "other".
        if (n == 1 && one.text) {
            form = &one;
        } else {
            const Form& f = message.forms[static_cast<int>(pluralCategory(n))];
            if (f.text) form = &f;
        }
    }
    std::string out;
    out.reserve(form->size + 16);
    appendComposed(out, form->text, form->size, args);
    return out;
}

}  // namespace intl

// For the accessors' English texts.
std::string compose(const char* encoded, std::span<const Arg> args) {
    std::string out;
    // The template ends at its first zero byte. The number of arguments is not checked here,
    // unlike in the message form above.
    appendComposed(out, encoded, std::char_traits<char>::length(encoded), args);
    return out;
}

}  // namespace app::l10n
