#include "core/engine/context/context.h"

namespace core::context {

std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
    return std::make_shared<ConnContext>(utils::NewUUIDV4(), std::move(metadata),
                                         net::NewBufferedConn(std::move(conn)));
}

std::shared_ptr<DNSContext> NewDNSContext(runtime::ContextPtr ctx) {
    if (!ctx) ctx = runtime::Context::Background();
    return std::make_shared<DNSContext>(std::move(ctx));
}

}  // namespace core::context
