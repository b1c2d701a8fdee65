#pragma once

#include <string>
#include <string_view>

namespace helper::hub {

// True when the bytes are well-formed UTF-8.
bool ValidUtf8(std::string_view text);
// The text with each maximal ill-formed part replaced by U+FFFD.
std::string LossyUtf8(std::string_view text);

}  // namespace helper::hub
