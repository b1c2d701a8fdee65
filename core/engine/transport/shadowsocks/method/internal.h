#pragma once

// Shared pieces of the editions: address conversions, the request-prefix connection of "none",
// and the 2022 constructors that CreateMethod and NewService dispatch to.

#include <string_view>

#include "core/engine/transport/shadowsocks/method/method.h"

namespace core::ssmethod::detail {

using ssmethod::ToNetAddr;
// The SOCKS form of a destination; empty when it has none.
socks5::Addr ToSocksAddr(const net::AddrPtr& a);

bool Is2022(std::string_view method);
Result<MethodPtr> New2022Method(std::string_view method, MethodOptions options);
Result<ServicePtr> New2022Service(std::string_view method, std::string password,
                                  std::vector<ServiceUser> users, Clock now, ServiceHandlerPtr handler);

int64_t Now(const Clock& clock);

}  // namespace core::ssmethod::detail
