#pragma once

// The operating system's hosts file, read on demand and kept while its size and modification time
// stay the same (looked at again at most every 5 s while it has entries).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace core::hosts {

// The address texts of the host (a copy; empty when unknown). Names are matched without regard to
// ASCII letter case, with or without the trailing dot.
std::vector<std::string> LookupStaticHost(std::string_view host);

namespace detail {
// For tests: another file and another clock; the cache is emptied.
void SetPath(std::string path);
void SetNow(std::function<std::chrono::steady_clock::time_point()> now);
}  // namespace detail

}  // namespace core::hosts
