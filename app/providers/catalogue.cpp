/*
 * Expands the provider list twice: into one accessor function per row, and into a table of rows
 * that point at those accessors. An accessor builds its declaration through MakeDef on the first
 * call and returns the same object afterwards. Lookups scan the table without building any
 * declaration.
 */
#include "app/providers/catalogue.h"

#include <cctype>

namespace app::providers::catalogue {

std::string GlobalName(std::string_view source) {
    std::string s(source);
    while (!s.empty() && s.front() == '_') s.erase(s.begin());
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    if (!s.empty()) s.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(s.front())));
    constexpr std::string_view kSuffix = "Provider";
    if (s.size() >= kSuffix.size() && s.compare(s.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
        return s;
    return s + std::string(kSuffix);
}

namespace {

// The alive column is pasted onto kAlive_, and the value is the auto-dispose flag, so kept gives
// false.
constexpr bool kAlive_kept = false;
constexpr bool kAlive_auto = true;

Def MakeDef(std::string_view source, Kind kind, std::string_view parameters, bool isAutoDispose) {
    Def d;
    d.name = GlobalName(source);
    d.kind = kind;
    d.isAutoDispose = isAutoDispose;
    d.isFamily = !parameters.empty();
    // The IP-quality lookup keeps its own failure for a cool-down instead of being repeated.
    if (d.name == "ipQualityProvider") d.retry = noRetry;
    return d;
}

}  // namespace

// The function-local static lets namespace-scope initializers in other files call the accessor in
// any order.
#define ZV_DEFINE_PROVIDER(global, source, kind, library, parameters, state, alive, seed) \
    Def& global() {                                                                       \
        static Def d = MakeDef(source, Kind::kind, parameters, kAlive_##alive);           \
        return d;                                                                         \
    }
ZV_PROVIDER_CATALOGUE(ZV_DEFINE_PROVIDER)
#undef ZV_DEFINE_PROVIDER

const std::vector<Entry>& all() {
#define ZV_ENTRY(global, source, kind, library, parameters, state, alive, seed) \
    Entry{#global, source,         Kind::kind, Library::library, parameters,    \
          state,   kAlive_##alive, Seed::seed, &global},
    static const std::vector<Entry> entries{ZV_PROVIDER_CATALOGUE(ZV_ENTRY)};
#undef ZV_ENTRY
    return entries;
}

// The result points into the static table and stays valid; an unknown name gives null.
const Entry* find(std::string_view globalName) {
    for (const auto& e : all()) {
        if (e.global == globalName) return &e;
    }
    return nullptr;
}

}  // namespace app::providers::catalogue
