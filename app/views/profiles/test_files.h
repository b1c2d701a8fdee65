#pragma once

// For the profiles screens' tests: a document the core accepts, a file's bytes, and settings
// with free ports.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/models/config.h"
#include "tests/support/peer.h"

namespace app::views::profiles::testing {

inline const std::string kDirect = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Free ports of its own for the mixed and DNS listeners: tests with the core run side by side.
inline models::Config FreePorts() {
    models::Config config;
    const auto& patch = config.patchVarnelConfig;
    const std::string dns = "127.0.0.1:" + std::to_string(tests::support::FreePort());
    config.patchVarnelConfig =
        patch.copyWith({.mixedPort = tests::support::FreePort(), .dns = patch.dns.copyWith({.listen = dns})});
    return config;
}

}  // namespace app::views::profiles::testing
