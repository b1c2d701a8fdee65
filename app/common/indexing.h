#pragma once

// Fractional order keys: base-62 keys that sort as plain texts, so that one row of an ordered
// list moves by changing its own key. A key is an integer part (a head letter giving the number
// of digits that follow: "a" one, "b" two, ... "Z" one, "Y" two, ...) and a fraction that never
// ends with "0".

#include <optional>
#include <string>
#include <vector>

namespace app::common {

class Indexing {
  public:
    // A key strictly between a and b; an absent a is before everything, an absent b after.
    // Throws ArgumentError with the message of the fault for malformed keys or a >= b.
    std::string generateKeyBetween(const std::optional<std::string>& a,
                                   const std::optional<std::string>& b) const;
    // n ascending keys from "a0", each the next integer after the one before.
    std::vector<std::string> generateNKeysBetween(int n) const;
};

extern const Indexing indexing;

}  // namespace app::common
