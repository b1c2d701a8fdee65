#include "core/engine/adapter/outbound/autoclose.h"

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/log/log.h"

namespace core::adapter::outbound {

namespace {

// The proxied connection may sit below wrappers of its own (the loopback detector's, for one).
template <class C>
void holdAdapter(std::shared_ptr<C> conn, const std::shared_ptr<const void>& ref) {
    for (int i = 0; conn && i < 16; i++) {
        if (auto* target = dynamic_cast<AddRefTarget*>(conn.get())) {
            target->AddRef(ref);
            return;
        }
        conn = conn->Upstream();
    }
}

}  // namespace

Task<Result<constant::ConnPtr>> autoCloseProxyAdapter::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    Result<constant::ConnPtr> c = co_await adapter_->DialContext(std::move(ctx), std::move(metadata));
    if (c) holdAdapter<net::Conn>(*c, shared_from_this());
    co_return c;
}

Task<Result<constant::PacketConnPtr>> autoCloseProxyAdapter::ListenPacketContext(ContextPtr ctx,
                                                                                 MetadataPtr metadata) {
    Result<constant::PacketConnPtr> c =
        co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
    if (c) holdAdapter<net::PacketConn>(*c, shared_from_this());
    co_return c;
}

Error autoCloseProxyAdapter::Close() {
    std::call_once(once_, [this] {
        log::Debugln("Closing outdated proxy [%s]", adapter_->Name());
        closeErr_ = adapter_->Close();
    });
    return closeErr_;
}

}  // namespace core::adapter::outbound
