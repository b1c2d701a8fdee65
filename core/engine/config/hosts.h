#pragma once

// The `hosts` section as the resolver's hosts table.

#include <memory>

#include "core/engine/component/resolver/hosts_table.h"
#include "core/engine/config/raw_config.h"

namespace core::config {

using HostsPtr = std::shared_ptr<resolver::Hosts>;

// "localhost" first, then every entry; an alias chain that comes back to its key is refused
// ("%s, there is a cycle in domain name mapping"), a key that is no domain pattern skipped.
Result<HostsPtr> parseHosts(const RawConfig& cfg);

}  // namespace core::config
