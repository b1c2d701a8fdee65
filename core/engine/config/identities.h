#pragma once

// The process-wide age identities that an armoured configuration document is decrypted with.
// Empty unless the core is given some; an armoured document then fails to decode.

#include <string>
#include <vector>

namespace core::config {

std::vector<std::string> AgeIdentities();
void SetAgeIdentities(std::vector<std::string> identities);

}  // namespace core::config
