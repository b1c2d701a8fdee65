#pragma once

// The core's proxies as the app's ordered groups: which groups there are, their members, the
// current choice of each, and the members ordered by name or by measured delay.

#include <QFuture>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/models/core.h"
#include "app/models/state.h"

namespace app::profile {

using models::Group;

// Follows group selections from a name down to the proxy finally chosen. Not for use from more
// than one thread.
class ProxySelectionResolver {
  public:
    ProxySelectionResolver(const models::List<Group>& groups, models::StrMap selectedMap);
    // Cached per name for the resolver's life.
    const models::SelectedProxyState& resolve(const std::string& name);

  private:
    std::unordered_map<std::string, const Group*> groups_;  // later groups of one name win
    models::List<Group> held_;
    models::StrMap selectedMap_;
    std::unordered_map<std::string, models::SelectedProxyState> cache_;
};

// The groups of the core's report in configuration order, their members sorted as asked. Throws
// the record readers' FormatError for an object they cannot read.
models::List<Group> buildGroups(const models::ComputeGroupsState& state);
// `buildGroups` on a background worker.
QFuture<models::List<Group>> toGroupsTask(models::ComputeGroupsState state);

models::List<Group> computeSort(const std::string& defaultTestUrl, const models::DelayMap& delayMap,
                                const models::List<Group>& groups, const models::StrMap& selectedMap,
                                models::ProxiesSortType sortType);

// The first non-blank of the explicit URL, the resolved group URL and the default URL, trimmed.
std::string resolveDelayTestUrl(const std::optional<std::string>& defaultUrl,
                                const std::optional<std::string>& groupUrl,
                                const std::optional<std::string>& explicitUrl);
// The test URL, a NUL and the proxy name: the key a running delay test is tracked under.
std::string delayTestKey(std::string_view testUrl, std::string_view proxyName);

}  // namespace app::profile
