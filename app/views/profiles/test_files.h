#pragma once

// For the profiles screens' tests: a document the core accepts, and a file's bytes.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace app::views::profiles::testing {

inline const std::string kDirect = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace app::views::profiles::testing
