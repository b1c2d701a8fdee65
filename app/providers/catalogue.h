#pragma once

// The declarations of every provider of the app, expanded from the one list in
// catalogue_table.h: each global is a function giving its declaration, made on first use. The
// bodies (provider functions and notifier classes) bind themselves to these declarations in the
// libraries' own files; a provider whose body a build does not carry yet fails its first read.

#include <string>
#include <string_view>
#include <vector>

#include "app/providers/catalogue_table.h"
#include "app/providers/container.h"

namespace app::providers::catalogue {

enum class Library : std::uint8_t {
    app,
    config,
    core,
    state,
    action,
    database,
    zelk_firewall,
    node_profile,
    ip_quality
};
enum class Seed : std::uint8_t { none, settings, appState };

struct Entry {
    std::string_view global;  // as the list spells it
    std::string_view source;  // the provider function or notifier class
    Kind kind;
    Library library;
    std::string_view parameters;  // a family's, empty for a single provider
    std::string_view state;
    bool isAutoDispose;
    Seed seed;
    Def& (*def)();
};

// Every provider, in the list's order.
const std::vector<Entry>& all();
const Entry* find(std::string_view globalName);

// The global name of a provider function or notifier class: its name with a lower-case first
// letter, any leading underscore dropped, followed by "Provider" (kept single when the name
// already ends in it).
std::string GlobalName(std::string_view source);

#define ZV_DECLARE_PROVIDER(global, ...) Def& global();
ZV_PROVIDER_CATALOGUE(ZV_DECLARE_PROVIDER)
#undef ZV_DECLARE_PROVIDER

}  // namespace app::providers::catalogue
