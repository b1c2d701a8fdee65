// The HTTP server of the helper (Beast on Asio). The one Beast translation unit of the helper.

#include "helper/service/hub/server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/engine/common/runtime/chan.h"
#include "core/engine/common/runtime/task.h"
#include "helper/service/hub/api.h"
#include "helper/service/hub/core_process.h"
#include "helper/service/hub/log_ring.h"
#include "platform/common/expected.h"
#include "platform/tcptable/tcptable.h"

namespace helper::hub {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using core::runtime::Task;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
// Legitimate requests are a few hundred bytes.
constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 16 * 1024;

// Everything runs on the runtime's plain executor, without strands: a connection's socket is used
// by its own task only, and the drain reaches other tasks through shutdown(2) on the descriptor,
// which the kernel makes safe from any thread.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;             // used by the connection's task only
    std::atomic<bool> busy{false};  // a request is being answered
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct ServerState {
    explicit ServerState(const core::runtime::Executor& ex) : acceptor(ex), stopped(ex, 1), drained(ex, 1) {}
    tcp::acceptor acceptor;             // used by the accept task, and by Run before that task starts
    core::runtime::Chan<bool> stopped;  // the stop signal was raised
    core::runtime::Chan<bool> drained;  // the last connection has closed while draining
    std::mutex mu;                      // guards connections and draining
    std::set<ConnectionPtr> connections;
    bool draining = false;
};
using StatePtr = std::shared_ptr<ServerState>;

std::error_code ToStd(const boost::system::error_code& ec) {
    return std::error_code(ec.value(), std::system_category());
}

// The loopback peer's owner, from the connection-owner table.
Caller LookUpCaller(const tcp::endpoint& local, const tcp::endpoint& remote) {
    auto owner = platform::tcptable::FindOwner({remote.address().to_v4().to_uint(), remote.port()},
                                               {local.address().to_v4().to_uint(), local.port()});
    return owner ? Caller{owner->uid} : Caller{};
}

// g++ 12 destroys a capturing lambda written inside a co_await expression twice, so every closure
// handed to the blocking pool is a named local first.
template <class F>
Task<Reply> OnBlockingPool(F& fn, Reply (*fail)(std::string_view)) {
    try {
        co_return co_await core::runtime::Blocking(std::move(fn));
    } catch (const std::exception& e) {
        co_return fail(std::string("the handler task ended in an unexpected failure: ") + e.what());
    } catch (...) {
        co_return fail("the handler task ended in an unexpected failure");
    }
}

Task<Reply> Answer(const Request& request, Caller caller) {
    Routed routed = RouteRequest(request);
    if (auto* reply = std::get_if<Reply>(&routed)) co_return std::move(*reply);
    if (auto* ping = std::get_if<PingQuery>(&routed)) {
        auto work = [q = std::move(ping->coreSha256)] { return handle_ping(q); };
        co_return co_await OnBlockingPool(work, PingTaskFailed);
    }
    if (auto* start = std::get_if<StartParams>(&routed)) {
        auto work = [p = std::move(*start), caller] { return handle_start(p.address, p.sessionId, caller); };
        co_return co_await OnBlockingPool(work, StartTaskFailed);
    }
    if (auto* stop = std::get_if<StopParams>(&routed)) {
        auto work = [id = std::move(stop->sessionId)] { return handle_stop(id); };
        co_return co_await OnBlockingPool(work, StopTaskFailed);
    }
    co_return logs_reply();
}

http::response<http::string_body> ToResponse(Reply reply, unsigned version, bool keepAlive) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
    res.set(http::field::content_type, reply.contentType);
    if (reply.noStore) res.set(http::field::cache_control, "no-store");
    if (reply.protocolHeader) res.set(kProtocolHeader, kProtocolVersion);
    res.body() = std::move(reply.body);
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

void Forget(const StatePtr& state, const ConnectionPtr& conn) {
    std::lock_guard lock(state->mu);
    state->connections.erase(conn);
    if (state->draining && state->connections.empty())
        state->drained.try_send(boost::system::error_code(), true);
}

bool Draining(const StatePtr& state) {
    std::lock_guard lock(state->mu);
    return state->draining;
}

Task<void> Serve(StatePtr state, ConnectionPtr conn) {
    boost::system::error_code ignored;
    auto local = conn->socket.local_endpoint(ignored);
    auto remote = conn->socket.remote_endpoint(ignored);
    auto lookUp = [local, remote] { return LookUpCaller(local, remote); };
    Caller caller = co_await core::runtime::Blocking(std::move(lookUp));
    beast::flat_buffer buffer;
    while (!Draining(state)) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        auto [ec, n] = co_await http::async_read(conn->socket, buffer, parser, kTuple);
        if (ec == http::error::body_limit) {
            // A body that cannot be read is a refusal like any other unreadable body.
            auto res = ToResponse(
                error_reply("internalError", "unhandled Helper request rejection", std::nullopt, 500),
                parser.get().version(), false);
            co_await http::async_write(conn->socket, res, kTuple);
            break;
        }
        if (ec) break;
        conn->busy = true;
        auto& req = parser.get();
        Request request{std::string(req.method_string()), std::string(req.target()), std::nullopt,
                        std::move(req.body())};
        if (auto it = req.find(http::field::content_type); it != req.end())
            request.contentType = std::string(it->value());
        Reply reply = co_await Answer(request, caller);
        bool keepAlive = req.keep_alive() && !Draining(state);
        auto res = ToResponse(std::move(reply), req.version(), keepAlive);
        auto [wec, wn] = co_await http::async_write(conn->socket, res, kTuple);
        conn->busy = false;
        if (wec || !keepAlive) break;
    }
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn->socket.close(ignored);
    Forget(state, conn);
}

bool ConnectionLevel(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

Task<void> AcceptLoop(StatePtr state) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    for (;;) {
        auto [ec, socket] = co_await state->acceptor.async_accept(kTuple);
        if (Draining(state)) break;
        if (ec) {
            if (!ConnectionLevel(ec)) {
                pause.expires_after(std::chrono::seconds(1));
                co_await pause.async_wait(kTuple);
            }
            continue;
        }
        boost::system::error_code peerError;
        auto peer = socket.remote_endpoint(peerError);
        // Bound to loopback, so this holds; checked all the same, since the API starts a root core.
        if (peerError || !peer.address().is_loopback()) continue;
        auto conn = std::make_shared<Connection>(std::move(socket));
        {
            std::lock_guard lock(state->mu);
            if (state->draining) break;
            state->connections.insert(conn);
        }
        asio::co_spawn(ex, Serve(state, conn), asio::detached);
    }
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
}

Task<core::Result<void>> Run(ServiceReporter& status, StopSignal::Watcher stop, StatePtr state) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), ListenPort());
    auto fail = [&](const boost::system::error_code& e) -> core::Result<void> {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        return core::errors::New("bind helper server: " + platform::common::Describe(ToStd(e)));
    };
    state->acceptor.open(endpoint.protocol(), ec);
    if (ec) co_return fail(ec);
    ::fcntl(state->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state->acceptor.bind(endpoint, ec);
    if (!ec) state->acceptor.listen(kBacklog, ec);
    if (ec) co_return fail(ec);
    if (auto reported = status.ReportRunning(); !reported) {
        state->acceptor.close(ec);
        co_return core::errors::Wrap("report helper service running", reported.Err());
    }
    const int listener = state->acceptor.native_handle();
    asio::co_spawn(ex, AcceptLoop(state), asio::detached);

    stop.OnChange([state] { state->stopped.try_send(boost::system::error_code(), true); });
    if (!stop.Value()) co_await state->stopped.async_receive(kTuple);

    status.ReportStopPending();
    std::vector<ConnectionPtr> open;
    {
        std::lock_guard lock(state->mu);
        state->draining = true;
        open.assign(state->connections.begin(), state->connections.end());
    }
    // Wakes the accept task, which then closes the listener.
    ::shutdown(listener, SHUT_RDWR);
    // Idle connections end at once; one with a request in progress answers it first.
    for (const auto& conn : open) {
        if (!conn->busy) ::shutdown(conn->socket.native_handle(), SHUT_RD);
    }
    bool empty;
    {
        std::lock_guard lock(state->mu);
        empty = state->connections.empty();
    }
    if (!empty) co_await state->drained.async_receive(kTuple);

    auto endCore = [] {
        ManagedCoreSlot& slot = Slot();
        std::lock_guard lock(slot.mu);
        if (auto ended = terminate_core(slot.core); !ended) {
            push_log("Helper could not stop the managed Core on shutdown: " + ended.Err().Message());
        }
    };
    co_await core::runtime::Blocking(std::move(endCore));
    co_return core::Result<void>();
}

}  // namespace

uint16_t ListenPort() {
    const char* value = std::getenv("ZELKVARNEL_HELPER_PORT");
    if (!value || !*value) return kDefaultPort;
    char* end = nullptr;
    long port = std::strtol(value, &end, 10);
    return (*end == '\0' && port > 0 && port < 65536) ? static_cast<uint16_t>(port) : kDefaultPort;
}

Task<core::Result<void>> serve_api(ServiceReporter& status, StopSignal::Watcher stop) {
    auto state = std::make_shared<ServerState>(co_await asio::this_coro::executor);
    co_return co_await Run(status, std::move(stop), state);
}

}  // namespace helper::hub
