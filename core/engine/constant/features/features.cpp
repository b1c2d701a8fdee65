#include "core/engine/constant/features/features.h"

#include <array>
#include <charconv>
#include <string_view>

#include <sys/utsname.h>

namespace core::constant::features {

namespace {

struct OSVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
};

// Reads the leading "major.minor.patch" of the kernel release; missing parts stay zero.
OSVersion ReadOSVersion() {
    OSVersion v;
    utsname u{};
    if (uname(&u) != 0) return v;
    std::string_view release(u.release);
    std::array<uint32_t*, 3> parts = {&v.major, &v.minor, &v.build};
    const char* p = release.data();
    const char* end = p + release.size();
    for (uint32_t* part : parts) {
        auto [next, ec] = std::from_chars(p, end, *part);
        if (ec != std::errc()) {
            *part = 0;
            break;
        }
        p = next;
        if (p == end || *p != '.') break;
        ++p;
    }
    return v;
}

const OSVersion& Version() {
    static const OSVersion version = ReadOSVersion();
    return version;
}

}  // namespace

std::string_view ArmVariant() { return ""; }
std::string_view MipsVariant() { return ""; }

std::string_view Amd64Level() {
#if defined(__x86_64__) || defined(_M_X64)
    return "v1";
#else
    return "";
#endif
}

uint32_t WindowsMajorVersion() { return Version().major; }
uint32_t WindowsMinorVersion() { return Version().minor; }
uint32_t WindowsBuildNumber() { return Version().build; }

}  // namespace core::constant::features
