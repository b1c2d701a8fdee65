#pragma once

// The control API's settings, and the system IPv6 check of the parse.

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/config/raw_config.h"

namespace core::config {

struct Cors {
    std::vector<std::string> AllowOrigins;
    bool AllowPrivateNetwork = false;
};

struct Controller {
    std::string ExternalController;
    std::string ExternalControllerTLS;
    std::string ExternalControllerUnix;
    std::string ExternalControllerPipe;
    int64_t ExternalControllerRoutingMark = 0;
    std::string ExternalUI;
    std::string ExternalUIURL;
    std::string ExternalUIName;
    std::string ExternalDohServer;
    std::string Secret;
    config::Cors Cors;
};

// The dashboard folder must be a safe path and its subfolder name a local one ("external UI
// name is not local: %s").
Result<Controller> parseController(const RawConfig& cfg);

// Whether a name stays inside the folder it is joined to: not empty, not absolute, no climbing
// out through "..", and no device name Windows reserves.
bool isLocalName(std::string_view name);

// Whether IPv6 may be used: SKIP_SYSTEM_IPV6_CHECK (read once at start) says yes, as does a
// machine whose interfaces cannot be listed; otherwise some interface must hold a global IPv6
// unicast address.
bool verifyIP6();

}  // namespace core::config
