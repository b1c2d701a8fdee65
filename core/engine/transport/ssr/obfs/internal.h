#pragma once

#include <memory>

#include "core/engine/common/net/conn.h"
#include "core/engine/transport/simple-obfs/obfs.h"
#include "core/engine/transport/ssr/obfs/obfs.h"

namespace core::ssr::obfs {

using runtime::Task;

// Closing, addresses and deadlines go to the wrapped connection; buffer reads and writes through
// Read and Write.
using PassConn = ::core::obfs::ObfsConn;

// Copies the front of held into p and drops it; the count.
size_t TakeFront(std::vector<uint8_t>& held, std::span<uint8_t> p);

inline constexpr size_t kReadBuffer = 32768;

ObfsPtr NewRandomHead(const Base& base);
ObfsPtr NewTLS12Ticket(const Base& base);

}  // namespace core::ssr::obfs
