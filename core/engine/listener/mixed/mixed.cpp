#include "core/engine/listener/mixed/mixed.h"

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/listener/socks/socks.h"

namespace core::mixed {

// The first byte decides: 4 and 5 are SOCKS versions, an HTTP request starts with a letter. Behind
// TLS it is the first byte of the decrypted stream.
Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                      std::vector<Addition> additions) {
    // Wait for the first byte without a buffer, so a silent client holds none.
    if (Error err = co_await conn->WaitReadable(); err && !errors::Is(err, net::ErrUnsupported)) {
        (void)conn->Close();
        co_return;
    }
    net::BufferedConnPtr bc = net::NewBufferedConn(std::move(conn));
    net::PeekResult p = co_await bc->Peek(1);
    if (p.err || p.data.empty()) {
        (void)bc->Close();
        co_return;
    }
    // Handed on, not kept: the handlers drop the read buffer once they are done with it.
    const uint8_t first = p.data[0];
    switch (first) {
        case 4:
            co_await sockslistener::HandleSocks4(std::move(bc), std::move(tunnel), std::move(store),
                                                 std::move(additions));
            break;
        case 5:
            co_await sockslistener::HandleSocks5(std::move(bc), std::move(tunnel), std::move(store),
                                                 std::move(additions));
            break;
        default:
            co_await httplistener::HandleConn(std::move(bc), std::move(tunnel), std::move(store), std::move(additions));
    }
}

Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr tunnel,
                        std::vector<Addition> additions) {
    return NewWithConfig(inbound::NewListenConfig(), std::move(tunnel), std::move(additions),
                         httplistener::DefaultAuthServer(addr));
}

Result<ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc,
                                  constant::TunnelPtr tunnel, std::vector<Addition> additions,
                                  listenerconfig::AuthServer config) {
    return httplistener::ServeAuthServer(*lc, std::move(tunnel), std::move(additions), config,
                                         "DEFAULT-MIXED", HandleConn);
}

}  // namespace core::mixed
