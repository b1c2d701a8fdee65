#pragma once

// The `tun` section as the TUN device's record (listener/config's `Tun`): every key of the section,
// and the device's IPv4 address, which comes from the DNS fake-IP range.

#include <string>

#include "core/engine/config/dns.h"
#include "core/engine/config/raw_config.h"
#include "core/engine/listener/config/tun.h"

namespace core::config {

using Tun = listenerconfig::Tun;

// The section copied whole, with the IPv4 address: the fake-IP range's address as written (not
// masked) with length 30, or 198.18.0.1/30 when the range is unset. Never fails.
Tun parseTun(const RawTun& rawTun, const DNS& dns);

// The record's JSON text.
std::string MarshalTunJSON(const Tun& tun);

}  // namespace core::config
