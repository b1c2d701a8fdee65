#pragma once

// The hosts table: host names to fixed addresses or to other names, with the wildcard patterns of
// the domain trie. Built once per configuration and then only read.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/trie/domain.h"

namespace core::resolver {

// An address entry (IsDomain false, IPs never empty, stored unmapped) or an alias entry (Domain
// without leading or trailing dots, with at least one dot inside).
struct HostValue {
    bool IsDomain = false;
    std::vector<netip::Addr> IPs;
    std::string Domain;

    // One of the addresses, at random; "value type is error" for an alias.
    Result<netip::Addr> RandIP() const;
};

Result<HostValue> NewHostValue(const std::vector<std::string>& values);
Result<HostValue> NewHostValueByDomain(std::string_view domain);

class Hosts {
  public:
    Error Insert(std::string_view pattern, HostValue value) {
        return trie_.Insert(pattern, std::move(value));
    }
    void Optimize() { trie_.Optimize(); }
    // Alias form (isDomain): an alias entry is found, an address entry comes back not found.
    // Address form: aliases are followed through the table; an address entry at the end is found,
    // an alias whose target has no entry (or that leads back into itself) comes back not found.
    // With no entry at all, the address form asks the system hosts file when it is allowed.
    std::pair<std::optional<HostValue>, bool> Search(std::string_view domain, bool isDomain) const;

  private:
    trie::DomainTrie<HostValue> trie_;
};

}  // namespace core::resolver
