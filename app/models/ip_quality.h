#pragma once

// The reputation of an IP address as one quality service reports it.

#include "app/models/record.h"

namespace app::models {

#define ZV_FIELDS_IpQuality(F)                                                       \
    F(std::string, ip, "ip", {}, Required)                                           \
    F(IpQualitySource, source, "source", {}, Required)                               \
    F(IpType, type, "type", {}, Required)                                            \
    F(std::optional<std::string>, organization, "organization", std::nullopt, Plain) \
    F(std::optional<std::int64_t>, asn, "asn", std::nullopt, Plain)                  \
    F(bool, isProxy, "isProxy", false, Plain)                                        \
    F(bool, isVpn, "isVpn", false, Plain)                                            \
    F(bool, isTor, "isTor", false, Plain)                                            \
    F(bool, isAbuser, "isAbuser", false, Plain)
struct IpQuality {
    ZV_RECORD_BODY(IpQuality)
    // Risky for a Tor exit or an abuser, else by the kind of network: hosting is normal, the rest
    // good. Proxy and VPN flags do not change it.
    IpQualityLevel level() const;
};

}  // namespace app::models
