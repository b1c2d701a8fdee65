// Arbitrary converted nodes (a JSON array) merged into a fixed list: every result is a list of
// distinctly named nodes, never a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/profile/node_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using app::profile::Node;
    std::vector<Node> incoming;
    try {
        const auto parsed = app::common::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
        if (!parsed.is_array()) return 0;
        for (const auto& n : parsed) incoming.push_back(n);
    } catch (const std::exception&) {
        return 0;
    }
    const std::vector<Node> existing = {
        Node{{"name", "one"}, {"type", "ss"}, {"server", "127.0.0.1"}, {"port", 8001}},
        Node{{"name", "DIRECT 2"}, {"type", "ss"}, {"server", "::1"}, {"port", 8002}},
    };
    try {
        const auto merged = app::profile::mergeNodes(existing, incoming, {"DIRECT", "REJECT", "one"});
        std::set<std::string> names;
        for (const auto& n : merged.nodes) {
            if (!names.insert(app::profile::ProxyNodeExt::nodeName(n)).second) std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
