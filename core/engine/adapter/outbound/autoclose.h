#pragma once

// The self-closing wrapper that the proxy mapping parser puts around every adapter it builds.

#include <mutex>

#include "core/engine/adapter/outbound/base.h"

namespace core::adapter::outbound {

// Owned jointly by the proxy that holds it and by every connection made through it (each keeps a
// reference through AddRef); when the last owner lets go, the wrapped adapter is closed. Close
// closes it at most once and returns that close's error on every call.
class autoCloseProxyAdapter final : public ForwardingAdapter {
  public:
    explicit autoCloseProxyAdapter(ProxyAdapterPtr adapter) : ForwardingAdapter(std::move(adapter)) {}
    ~autoCloseProxyAdapter() override { (void)Close(); }

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
    Error Close() override;

  private:
    std::once_flag once_;
    Error closeErr_;  // written once under once_
};

}  // namespace core::adapter::outbound
