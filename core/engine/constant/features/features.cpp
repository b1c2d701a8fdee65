#include "core/engine/constant/features/features.h"

#include <limits>

namespace core::constant::features {

std::string_view ArmVariant() { return ""; }
std::string_view MipsVariant() { return ""; }

std::string_view Amd64Level() {
#if defined(__x86_64__) || defined(_M_X64)
    return "v1";
#else
    return "";
#endif
}

// The version facts only exist to switch features off on old Windows releases. This platform is
// not one of them, so it reports a version newer than any such threshold.
uint32_t WindowsMajorVersion() { return 10; }
uint32_t WindowsMinorVersion() { return 0; }
uint32_t WindowsBuildNumber() { return std::numeric_limits<uint32_t>::max(); }

}  // namespace core::constant::features
