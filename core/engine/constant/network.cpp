#include "core/engine/constant/network.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/engine/constant/enum_text.h"

namespace core::constant {

namespace {

constexpr std::array<std::string_view, 3> kNetworkNames = {"tcp", "udp", "all"};

}  // namespace

std::string_view String(NetWork network) {
    return detail::NameOf<NetWork>(kNetworkNames, network, "invalid");
}

void to_json(nlohmann::json& j, NetWork network) { j = String(network); }
void to_json(nlohmann::ordered_json& j, NetWork network) { j = String(network); }

std::string_view String(AddrType type) {
    switch (type) {
        case AddrType::IPv4:
            return "IPv4";
        case AddrType::DomainName:
            return "DomainName";
        case AddrType::IPv6:
            return "IPv6";
    }
    return "Unknown";
}

}  // namespace core::constant
