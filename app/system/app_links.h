#pragma once

// Reading the app's incoming links.

#include <QString>

#include <optional>
#include <string>

namespace app::system {

// The profile URL of an install-config link (varnel://install-config?url=...), decoded; none for
// any other link.
std::optional<std::string> installConfigUrl(const QString& link);

// The link as the log may show it: without user info, query or fragment, which carry the
// subscription's address and its token.
std::string loggableLink(const QString& link);

}  // namespace app::system
