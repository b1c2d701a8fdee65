/*
 * Fills a NetAddr in one of two ways: directly from a request's address text and context, or later
 * through a hook stored in a context, which HttpRequest fetches with GotConnOf and calls with its
 * connection. Context values are found by the address of a key, not by its number.
 */
#include "core/engine/component/http/addr.h"

#include <any>

#include "core/engine/constant/metadata.h"

namespace core::http {

namespace {
const int gotConnKey = 0;
}

const int LocalAddrContextKey = 0;

void SetAddrFromRequest(NetAddr& addr, std::string_view remoteAddr, const runtime::ContextPtr& ctx) {
    if (!remoteAddr.empty()) {
        constant::Metadata m;
        // A true result is an error, so the address is replaced on success alone.
        if (!m.SetRemoteAddress(remoteAddr))
            addr.remoteAddr_ = net::TCPAddr(netip::AddrPort(m.DstIP, m.DstPort));
    }
    if (!ctx) return;
    if (const std::any* v = ctx->Value(&LocalAddrContextKey)) {
        if (const auto* local = std::any_cast<net::AddrPtr>(v); local && *local) addr.localAddr_ = *local;
    }
}

runtime::ContextPtr NewAddrContext(std::shared_ptr<NetAddr> addr, runtime::ContextPtr ctx) {
    // The hook shares ownership of addr, which therefore outlives the caller's own pointer.
    detail::GotConn hook = [addr = std::move(addr)](const net::Conn& conn) {
        addr->localAddr_ = conn.LocalAddr();
        addr->remoteAddr_ = conn.RemoteAddr();
    };
    return runtime::WithValue(std::move(ctx), &gotConnKey, std::move(hook));
}

namespace detail {
const GotConn* GotConnOf(const runtime::ContextPtr& ctx) {
    if (!ctx) return nullptr;
    const std::any* v = ctx->Value(&gotConnKey);
    return v ? std::any_cast<GotConn>(v) : nullptr;
}
}  // namespace detail

}  // namespace core::http
