#pragma once

// Profile settings that lower packages read: whether group selections are kept in the cache file.

#include <atomic>

namespace core::profile {

// The store-selected switch: on at start-up; applying a configuration sets it from the profile's
// "store-selected". While it is off the cache file's "selected" bucket is neither read nor written.
inline std::atomic<bool> StoreSelected{true};

}  // namespace core::profile
