/*
 * Builds hosts entries from configured texts and searches them, following aliases until an address
 * entry is reached. A name without an entry can still be answered from the system hosts file,
 * whose addresses go through the same NewHostValue parsing.
 */
#include "core/engine/component/resolver/hosts_table.h"

#include <random>

#include "core/engine/component/resolver/hosts/hosts.h"
#include "core/engine/component/resolver/resolver.h"

namespace core::resolver {

namespace {

const Error errValueEmpty = errors::Sentinel("value is empty");
const Error errInvalidDomain = errors::Sentinel("invalid domain");
const Error errValueType = errors::Sentinel("value type is error");

// A wildcard entry can still make a name lead back to itself; a walk longer than the table could
// hold without a loop ends there.
constexpr int kMaxAliasSteps = 64;

// n must be above zero, as n - 1 would wrap round; RandIP rules out the empty list first.
size_t randomIndex(size_t n) {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

}  // namespace

Result<netip::Addr> HostValue::RandIP() const {
    if (IsDomain || IPs.empty()) return errValueType;
    return IPs[randomIndex(IPs.size())];
}

Result<HostValue> NewHostValue(const std::vector<std::string>& values) {
    if (values.empty()) return errValueEmpty;
    // A single text may be an address or a name; with several, each must be an address, and the
    // first that is not fails the whole entry.
    if (values.size() == 1) {
        if (auto ip = netip::ParseAddr(values[0])) return HostValue{false, {ip->Unmap()}, {}};
        return NewHostValueByDomain(values[0]);
    }
    HostValue v;
    for (const auto& text : values) {
        auto ip = netip::ParseAddr(text);
        if (!ip) return ip.Err();
        v.IPs.push_back(ip->Unmap());
    }
    return v;
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    // ".example.com." was trimmed to "example.com" and passes; "localhost" has no dot and is
    // refused.
    if (domain.find('.') == std::string_view::npos) return errInvalidDomain;
    return HostValue{true, {}, std::string(domain)};
}

std::pair<std::optional<HostValue>, bool> Hosts::Search(std::string_view domain, bool isDomain) const {
    if (const auto* node = trie_.Search(domain)) {
        const HostValue* value = &node->Data();
        if (isDomain) return {*value, value->IsDomain};
        for (int steps = 0; value->IsDomain; steps++) {
            if (steps == kMaxAliasSteps) return {*value, false};
            const auto* next = trie_.Search(value->Domain);
            // value stays on the last alias, so the return below reports it as not found.
            if (!next) break;
            value = &next->Data();
        }
        return {*value, !value->IsDomain};
    }
    if (!isDomain && !DisableSystemHosts() && UseSystemHosts()) {
        std::vector<std::string> addrs = hosts::LookupStaticHost(domain);
        if (!addrs.empty()) {
            if (auto v = NewHostValue(addrs)) return {std::move(*v), true};
        }
    }
    return {std::nullopt, false};
}

}  // namespace core::resolver
