#include "core/engine/constant/tunnel.h"

#include "core/engine/common/net/deadline/deadline.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"

namespace core::constant {

Task<net::ConnPtr> Tunnel::DialTCPConn(MetadataPtr metadata) {
    auto [nearEnd, farEnd] = deadline::Pipe();
    runtime::Spawn(HandleTCPConn(std::move(farEnd), std::move(metadata)));
    co_return nearEnd;
}

}  // namespace core::constant
