#pragma once

// UUIDs: 16 bytes in the byte order of RFC 4122.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::utils {

struct UUID {
    std::array<uint8_t, 16> bytes{};

    // The canonical 36-character form in lower case (8-4-4-4-12).
    std::string String() const;
    bool IsNil() const;

    friend auto operator<=>(const UUID&, const UUID&) = default;
};

// A random version-4 UUID from the operating system's secure random source. Throws
// std::system_error if that source fails: ids must never be predictable or repeat.
UUID NewUUIDV4();

// The name-based (SHA-1) version-5 UUID of name in namespace ns.
UUID NewUUIDV5(const UUID& ns, std::string_view name);

// Reads a UUID spelled in the canonical form, as 32 bare digits, either of those in braces, or after
// the prefix "urn:uuid:"; digits in either case. nullopt for anything else.
std::optional<UUID> ParseUUID(std::string_view text);

// The UUID that text spells, or else the version-5 UUID of text in the nil namespace, so that any
// text may serve as a user id. Never fails.
UUID UUIDMap(std::string_view text);

}  // namespace core::utils
