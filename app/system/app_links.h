#pragma once

// Reading the app's incoming links.

#include <QString>

#include <optional>
#include <string>

namespace app::system {

// The profile URL of an install-config link (varnel://install-config?url=...), decoded; none for
// any other link.
std::optional<std::string> installConfigUrl(const QString& link);

}  // namespace app::system
