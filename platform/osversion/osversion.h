#pragma once

// The running Windows version as the operating system's version query reports it: major, minor and
// build number. Program logic compares them with thresholds to switch features off on old releases.

#include <cstdint>

namespace platform::osversion {

struct Version {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

// Asked once, at the first call; the same value afterwards.
const Version& Current();

}  // namespace platform::osversion
