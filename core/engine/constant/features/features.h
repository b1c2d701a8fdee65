#pragma once

// Build and platform facts, fixed when the process starts and only read afterwards.

#include <cstdint>
#include <string_view>

namespace core::constant::features {

// The instruction-set variants this program was built for; empty where the build has none.
std::string_view ArmVariant();
std::string_view MipsVariant();
// "v1" on x86-64: the baseline micro-architecture level, also part of release archive names.
std::string_view Amd64Level();

// The operating system's version. On Windows these are the major and minor version and the build
// number. On POSIX systems they are the kernel release's major, minor and patch numbers (6, 1, 0
// for "6.1.0-18-amd64"); checks of Windows versions must not be applied to them there.
uint32_t WindowsMajorVersion();
uint32_t WindowsMinorVersion();
uint32_t WindowsBuildNumber();

}  // namespace core::constant::features
