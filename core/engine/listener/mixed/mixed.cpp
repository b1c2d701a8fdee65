#include "core/engine/listener/mixed/mixed.h"

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/listener/socks/socks.h"

namespace core::mixed {

namespace {

// Waits for the first byte without a buffer, so a silent client holds none, and buffers it; null
// (the connection closed) when none came. In a frame of its own, gone before the relay.
Task<net::BufferedConnPtr> firstByte(net::ConnPtr conn) {
    if (Error err = co_await conn->WaitReadable(); err && !errors::Is(err, net::ErrUnsupported)) {
        (void)conn->Close();
        co_return nullptr;
    }
    net::BufferedConnPtr bc = net::NewBufferedConn(std::move(conn));
    net::PeekResult p = co_await bc->Peek(1);
    if (p.err || p.data.empty()) {
        (void)bc->Close();
        co_return nullptr;
    }
    co_return bc;
}

// The first byte decides: 4 and 5 are SOCKS versions, an HTTP request starts with a letter. Behind
// TLS it is the first byte of the decrypted stream. The task it picks runs from RunPicked's small
// frame, the one that every relayed connection keeps beside the relay's: the first byte's and the
// handshake's frames, and this one, are gone by then.
Task<sockslistener::Picked> pick(net::ConnPtr conn, constant::TunnelPtr tunnel,
                                 listenerauth::AuthStorePtr store, std::vector<Addition> additions) {
    net::BufferedConnPtr bc = co_await firstByte(std::move(conn));
    if (!bc) co_return std::nullopt;
    // Handed on, not kept: the handlers drop the read buffer once they are done with it.
    const uint8_t first = bc->Reader()->BufferedBytes()[0];
    if (first == 4 || first == 5) {
        Task<std::optional<sockslistener::HandOver>> handshake =
            sockslistener::Handshake(std::move(bc), std::move(store), std::move(additions));
        std::optional<sockslistener::HandOver> h = co_await std::move(handshake);
        if (!h) co_return std::nullopt;
        co_return tunnel->HandleTCPConn(std::move(h->conn), std::move(h->metadata));
    }
    co_return httplistener::HandleConn(std::move(bc), std::move(tunnel), std::move(store),
                                       std::move(additions));
}

}  // namespace

Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, listenerauth::AuthStorePtr store,
                      std::vector<Addition> additions) {
    Task<sockslistener::Picked> picking =
        pick(std::move(conn), tunnel, std::move(store), std::move(additions));
    return sockslistener::RunPicked(std::move(tunnel), std::move(picking));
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
