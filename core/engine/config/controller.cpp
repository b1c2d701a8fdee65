/*
 * Checks and copies the control API's settings, and decides whether the machine can use IPv6.
 * parseController refuses a dashboard folder outside the safe paths or a subfolder name that could
 * leave its folder, and then copies the remaining fields unchecked. verifyIP6 stands apart from it
 * and reads the system's interfaces on each call, except when an environment variable read at
 * start has settled the answer.
 */
#include "core/engine/config/controller.h"

#include <cstdlib>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/component/iface/iface.h"
#include "core/engine/constant/path.h"

namespace core::config {

namespace {

// Just these six spellings count as true. An unset variable, an empty one, "yes" or "tRUE" gives
// false.
bool envTrue(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return false;
    const std::string_view s(v);
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Read once, as the process starts; nothing changes the environment later.
const bool skipSystemIPv6Check = envTrue("SKIP_SYSTEM_IPV6_CHECK");

bool reservedDeviceName(std::string_view element) {
    // The part before the first dot (or colon), trailing spaces dropped, compared without case.
    std::string_view base = element.substr(0, element.find_first_of(".:"));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    // For "nul.txt" the base is "nul" and the upper-case form "NUL", so an extension does not hide
    // a device name.
    const std::string upper = textcase::ToUpper(base);
    static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (auto n : kNames) {
        if (upper == n) return true;
    }
    // Matches COM1 to COM9 and LPT1 to LPT9. "COMX" fails the digit range and "COM10" the length.
    if (upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '1' &&
        upper[3] <= '9') {
        return true;
    }
    return false;
}

}  // namespace

bool isLocalName(std::string_view name) {
    if (name.empty()) return false;
    if (name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
    // Counts how many folders deep the path is so far. "a/../b" goes 1, 0, 1 and passes;
    // "a/../../b" goes 1, 0, -1 and is refused at the second "..", even though a later element
    // would climb back.
    int depth = 0;
    std::string_view rest = name;
    while (true) {
        // Both slashes separate elements on every platform, so a name gets the same answer
        // everywhere.
        const std::size_t sep = rest.find_first_of("/\\");
        std::string_view element = rest.substr(0, sep);
        if (element == "..") {
            if (--depth < 0) return false;
        } else if (!element.empty() && element != ".") {
            if (reservedDeviceName(element)) return false;
            ++depth;
        }
        if (sep == std::string_view::npos) break;
        rest = rest.substr(sep + 1);
    }
    return true;
}

Result<Controller> parseController(const RawConfig& cfg) {
    const auto& paths = constant::Path();
    if (!cfg.ExternalUI.empty() && !paths.IsSafePath(cfg.ExternalUI))
        return paths.ErrNotSafePath(cfg.ExternalUI);
    if (!cfg.ExternalUIName.empty() && !isLocalName(cfg.ExternalUIName)) {
        return gofmt::Errorf("external UI name is not local: %s", cfg.ExternalUIName);
    }
    Controller c;
    c.ExternalController = cfg.ExternalController;
    c.ExternalControllerTLS = cfg.ExternalControllerTLS;
    c.ExternalControllerUnix = cfg.ExternalControllerUnix;
    c.ExternalControllerPipe = cfg.ExternalControllerPipe;
    c.ExternalControllerRoutingMark = cfg.ExternalControllerRoutingMark;
    c.ExternalUI = cfg.ExternalUI;
    c.ExternalUIURL = cfg.ExternalUIURL;
    c.ExternalUIName = cfg.ExternalUIName;
    c.ExternalDohServer = cfg.ExternalDohServer;
    c.Secret = cfg.Secret;
    const RawCors& cors = cfg.ExternalControllerCors;
    // An absent origins list becomes an empty one, so users of Controller need not tell the two
    // apart.
    c.Cors.AllowOrigins = cors.AllowOrigins ? *cors.AllowOrigins : std::vector<std::string>{};
    c.Cors.AllowPrivateNetwork = cors.AllowPrivateNetwork;
    return c;
}

bool verifyIP6() {
    if (skipSystemIPv6Check) return true;
    auto ifaces = iface::ReadSystemInterfaces();
    if (!ifaces) return true;
    for (const iface::Interface& i : *ifaces) {
        for (const netip::Prefix& p : i.Addresses) {
            const netip::Addr ip = p.Address().Unmap();
            if (ip.Is6() && ip.IsGlobalUnicast()) return true;
        }
    }
    return false;
}

}  // namespace core::config
