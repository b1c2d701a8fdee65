#include "platform/osversion/osversion.h"

#include <limits>

namespace platform::osversion {

// This backend runs on no Windows release, so it has no version query to ask. It reports a release
// newer than every threshold (10.0 with the largest build number) so that no switch meant for old
// Windows releases turns a feature off; the kernel's own version numbers mean nothing to them.
const Version& Current() {
    static const Version version{10, 0, std::numeric_limits<uint32_t>::max()};
    return version;
}

}  // namespace platform::osversion
