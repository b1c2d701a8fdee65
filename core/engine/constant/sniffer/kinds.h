#pragma once

// The kinds of sniffers that read a domain from a connection's first bytes.

#include <cstdint>
#include <string_view>

namespace core::constant::sniffer {

enum class Type : int64_t { TLS, HTTP, QUIC };

// "TLS", "HTTP", "QUIC"; "Unknown" outside the table.
std::string_view String(Type type);

}  // namespace core::constant::sniffer
