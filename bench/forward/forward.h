#pragma once

// The client side of the protocol benchmarks: every connection accepted on 127.0.0.1:listenPort
// goes through the outbound (the adapter a configuration builds) to 127.0.0.1:targetPort. Runs
// until the listener fails; returns the process's exit status.

#include <cstdint>

#include "core/engine/constant/proxy.h"

namespace bench {

int ForwardThrough(core::constant::ProxyAdapterPtr outbound, uint16_t listenPort, uint16_t targetPort);

}  // namespace bench
