#pragma once

// The `authentication` list as users of the local proxy inbounds.

#include <string>
#include <vector>

#include "core/engine/component/auth/auth.h"

namespace core::config {

using auth::AuthUser;

// Each entry split at its first ":" (the password may hold more); entries without one are dropped.
std::vector<AuthUser> parseAuthentication(const std::vector<std::string>& rawRecords);

}  // namespace core::config
