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

// The Windows version from the platform layer: major, minor and build number, which lower packages
// compare with thresholds to switch features off on old releases. Backends for other systems report
// 10.0 with the largest build number, so that no such switch turns a feature off there.
uint32_t WindowsMajorVersion();
uint32_t WindowsMinorVersion();
uint32_t WindowsBuildNumber();

// Generic segmentation offload and explicit congestion notification of the QUIC stack: on at
// start; once a configuration turns one off it stays off until the process ends.
bool QUICDisableGSO();
void SetQUICDisableGSO();
bool QUICDisableECN();
void SetQUICDisableECN();

}  // namespace core::constant::features
