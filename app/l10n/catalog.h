#pragma once

// The catalogs' tables, as the generator writes them: every locale holds the same keys in the same
// (ascending code-unit) order, so a key is one index into every table.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/l10n/arg.h"
#include "catalog_counts.h"

namespace app::l10n::intl {

using ArgFn = std::string (*)(std::span<const Arg>);

// A plain entry holds its text; an argument entry the number N of its function mN.
struct Entry {
    const char* text;
    std::uint32_t size;
    std::int16_t fn;
};

struct Catalog {
    std::string_view name;
    const Entry* entries;
    const ArgFn* fns;
};

// One form of an argument message: UTF-8 text in which \x01 N stands for argument N and \x02 N
// for the whole minutes of argument N (a count of seconds).
struct Form {
    const char* text;
    std::uint32_t size;
};

// Forms by CLDR category (zero, one, two, few, many, other); a message that is not plural has only
// its other form. `selector` is the 1-based argument that chooses the form, 0 for none.
struct ArgMessage {
    std::uint8_t arity;
    std::uint8_t selector;
    Form forms[6];
};

extern const std::string_view kKeys[kKeyCount];

namespace en {
extern const Catalog kCatalog;
}
namespace ja {
extern const Catalog kCatalog;
}
namespace ru {
extern const Catalog kCatalog;
}
namespace zhCN {
extern const Catalog kCatalog;
}

// Composes one argument message; fails with enums::ArgumentError on a wrong number of arguments and
// on a selecting argument that is not a number.
std::string compose(const ArgMessage& message, std::span<const Arg> args);

}  // namespace app::l10n::intl

namespace app::l10n {
// Puts the arguments into an encoded template (the accessors' English texts).
std::string compose(const char* encoded, std::span<const Arg> args);
}  // namespace app::l10n
