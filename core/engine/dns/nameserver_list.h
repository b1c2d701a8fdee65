#pragma once

// The slot through which outbounds that carry nameserver lists of their own (WireGuard and the
// like) have such a list parsed with the grammar of the configuration's nameservers. The
// configuration fills it once as the process starts.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/dns/client.h"

namespace core::dns {

using NameServerListParser = std::function<Result<std::vector<NameServer>>(const std::vector<std::string>&)>;

namespace detail {
struct nameServerListSlot {
    std::mutex mu;
    NameServerListParser parser;
};
inline nameServerListSlot& nameServerList() {
    static nameServerListSlot slot;
    return slot;
}
}  // namespace detail

inline void SetNameServerListHook(NameServerListParser parser) {
    auto& slot = detail::nameServerList();
    std::lock_guard lock(slot.mu);
    slot.parser = std::move(parser);
}

// The list through the installed parser; "nameserver list parser not installed" when none is.
inline Result<std::vector<NameServer>> ParseNameServerList(const std::vector<std::string>& servers) {
    NameServerListParser parser;
    {
        auto& slot = detail::nameServerList();
        std::lock_guard lock(slot.mu);
        parser = slot.parser;
    }
    if (!parser) return errors::New("nameserver list parser not installed");
    return parser(servers);
}

}  // namespace core::dns
