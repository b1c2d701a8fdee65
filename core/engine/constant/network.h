#pragma once

// Transport and address kinds of a connection.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core::constant {

// All stands for both transports.
enum class NetWork : int64_t { TCP, UDP, All };

// "tcp", "udp", "all"; "invalid" outside the table.
std::string_view String(NetWork network);

// The JSON form is a string of the same text.
void to_json(nlohmann::json& j, NetWork network);
void to_json(nlohmann::ordered_json& j, NetWork network);

// The address kinds of the SOCKS5 address encoding.
enum class AddrType : uint8_t { IPv4 = 1, DomainName = 3, IPv6 = 4 };

// "IPv4", "DomainName", "IPv6"; "Unknown" for any other value.
std::string_view String(AddrType type);

}  // namespace core::constant
