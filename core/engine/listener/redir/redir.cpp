#include "core/engine/listener/redir/redir.h"

#include "core/engine/adapter/inbound/listen.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"

namespace core::redir {

using runtime::Task;

namespace {

Task<void> closeAtOnce(net::ConnPtr conn) {
    (void)conn->Close();
    co_return;
}

Task<void> acceptLoop(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed) {
    net::ConnHandler handle = [](net::ConnPtr conn) { return closeAtOnce(std::move(conn)); };
    while (!closed->load()) {
        (void)co_await net::Serve(l, handle);
        if (closed->load()) break;
        co_await runtime::Sleep(std::chrono::milliseconds(5));
    }
}

}  // namespace

class ListenerAccess {
  public:
    static const std::shared_ptr<std::atomic<bool>>& Closed(Listener& l) { return l.closed_; }
};

std::string Listener::Address() const { return listener_->Addr()->String(); }

Error Listener::Close() {
    closed_->store(true);
    return listener_->Close();
}

// A plain system listen: no inbound listen configuration and no routing mark.
Result<ListenerPtr> New(const std::string& addr, constant::TunnelPtr, std::vector<Addition> additions) {
    // The additions name connections that never reach the tunnel here.
    (void)additions;
    Result<net::ListenerPtr> socket =
        inbound::ListenConfig(0).Listen(runtime::Context::Background(), "tcp", addr);
    if (!socket) return socket.Err();
    auto l = std::make_shared<Listener>(*socket, addr);
    runtime::Spawn(acceptLoop(*socket, ListenerAccess::Closed(*l)));
    return l;
}

}  // namespace core::redir
