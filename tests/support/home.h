#pragma once

// A home directory for the core in tests. The process-wide state under it (the cache file, above
// all) is opened once per process, so every test of a binary shares this one.

#include <filesystem>
#include <fstream>
#include <string_view>

#include "core/engine/constant/path.h"
#include "tests/support/peer.h"

namespace tests::support {

// Made and installed as the core's home directory on first use; lives until the process ends and
// is removed then (files the process-wide state still holds open stay valid until exit).
inline const std::filesystem::path& TestHome() {
    static TempDir home;
    static const bool installed = [] {
        core::constant::SetHomeDir(home.Path().string());
        return true;
    }();
    (void)installed;
    return home.Path();
}

// Replaces the file's content, creating its folders.
inline void WriteFile(const std::filesystem::path& p, std::string_view content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace tests::support
