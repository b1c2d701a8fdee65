#include "core/engine/constant/features/features.h"

#include <atomic>

#include "platform/osversion/osversion.h"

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

uint32_t WindowsMajorVersion() { return platform::osversion::Current().major; }
uint32_t WindowsMinorVersion() { return platform::osversion::Current().minor; }
uint32_t WindowsBuildNumber() { return platform::osversion::Current().build; }

namespace {
std::atomic<bool> quicGSOOff{false};
std::atomic<bool> quicECNOff{false};
}  // namespace

bool QUICDisableGSO() { return quicGSOOff.load(std::memory_order_relaxed); }
void SetQUICDisableGSO() { quicGSOOff.store(true, std::memory_order_relaxed); }
bool QUICDisableECN() { return quicECNOff.load(std::memory_order_relaxed); }
void SetQUICDisableECN() { quicECNOff.store(true, std::memory_order_relaxed); }

}  // namespace core::constant::features
