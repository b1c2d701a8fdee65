// The HTTP server of the helper (Beast on Asio). The one Beast translation unit of the helper.
//
// It is reachable by every local user, so it guards itself: requests and answers have time-outs,
// open connections are capped in total and per peer (a new one takes the place of the one that has
// waited longest for a request), starts and stops queue for their turn without holding a thread,
// and the drain on shutdown is bounded.

#include "helper/service/hub/server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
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
// Deeper than the usual 128: under a flood of connects a full queue drops a SYN, and the client that
// sent it (the app's ping, say) waits a whole second to send it again.
constexpr int kBacklog = 1024;
// A request must arrive whole within this time of the connection's turn to read (the header and the
// idle time-out), and an answer must be taken within kWriteTimeout, else the connection is closed.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// On shutdown, open connections get this long to finish before they are closed; an answer takes
// a millisecond.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);
// Open connections, in total and per peer address. Descriptors are the scarce resource: the total
// stays clear of the descriptor limit, with room for the cores, their pipes and the blocking pool.
constexpr size_t kMaxConnections = 1024;
constexpr size_t kMaxConnectionsPerPeer = 256;
constexpr size_t kReservedDescriptors = 64;
constexpr auto kFirstBackOff = std::chrono::milliseconds(10);
constexpr auto kMaxBackOff = std::chrono::seconds(1);

struct Limits {
    size_t total = kMaxConnections;
    size_t perPeer = kMaxConnectionsPerPeer;
};

Limits ConnectionLimits() {
    Limits limits;
    rlimit fds{};
    if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY) {
        const size_t usable =
            fds.rlim_cur > kReservedDescriptors + 16 ? fds.rlim_cur - kReservedDescriptors : 16;
        limits.total = std::min(limits.total, usable);
    }
    limits.perPeer = std::min(limits.perPeer, limits.total);
    return limits;
}

// A connection and everything it does run on a strand of its own. Other tasks reach it only by
// posting to that strand (CloseOnStrand).
struct Connection {
    Connection(tcp::socket s, uint32_t peerAddress) : stream(std::move(s)), peer(peerAddress) {}
    beast::tcp_stream stream;  // on the connection's strand only
    const uint32_t peer;       // the remote IPv4 address
    // Guarded by ServerState::mu.
    bool waiting = false;  // waiting for (the rest of) a request: it may be evicted
    bool evicted = false;  // closed to make room; no longer counted
    std::list<std::shared_ptr<Connection>>::iterator idlePosition;
};
using ConnectionPtr = std::shared_ptr<Connection>;

struct ServerState {
    explicit ServerState(const core::runtime::Executor& ex)
        : acceptor(asio::make_strand(ex)), stopped(ex, 1), drained(ex, 4), turn(ex, 1) {}
    tcp::acceptor acceptor;             // on its own strand, once the accept task runs
    core::runtime::Chan<bool> stopped;  // the stop signal was raised
    // While draining: true when the last connection closed, false when the grace ran out.
    core::runtime::Chan<bool> drained;
    // Holds the one turn at the managed core: starts and stops wait for it in order without holding
    // a thread, so pings and log reads never queue behind them.
    core::runtime::Chan<bool> turn;
    Limits limits;

    std::mutex mu;                        // guards what follows and the guarded fields of every Connection
    std::set<ConnectionPtr> connections;  // every connection whose task still runs
    std::list<ConnectionPtr> idle;        // the waiting ones, the longest waiting first
    std::map<uint32_t, size_t> perPeer;   // counted connections by peer address
    size_t counted = 0;                   // open and not evicted
    bool draining = false;
};
using StatePtr = std::shared_ptr<ServerState>;

std::error_code ToStd(const boost::system::error_code& ec) {
    return std::error_code(ec.value(), std::system_category());
}

// The loopback peer's owner: one exact look-up of its socket, made only for a start.
Caller LookUpCaller(const tcp::endpoint& local, const tcp::endpoint& remote) {
    auto owner = platform::tcptable::FindOwner({remote.address().to_v4().to_uint(), remote.port()},
                                               {local.address().to_v4().to_uint(), local.port()});
    return owner ? Caller{owner->uid} : Caller{};
}

void CloseOnStrand(const ConnectionPtr& conn) {
    asio::post(conn->stream.get_executor(), [conn] { conn->stream.close(); });
}

// Gives the turn back when the start or stop that held it ends, however it ends.
class TurnGuard {
  public:
    explicit TurnGuard(core::runtime::Chan<bool>& turn) : turn_(turn) {}
    TurnGuard(const TurnGuard&) = delete;
    TurnGuard& operator=(const TurnGuard&) = delete;
    ~TurnGuard() { turn_.try_send(boost::system::error_code(), true); }

  private:
    core::runtime::Chan<bool>& turn_;
};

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

// Nothing when a start or stop lost its turn because the helper is shutting down.
Task<std::optional<Reply>> Answer(StatePtr state, const Request& request, tcp::endpoint local,
                                  tcp::endpoint remote) {
    Routed routed = RouteRequest(request);
    if (auto* reply = std::get_if<Reply>(&routed)) co_return std::move(*reply);
    if (auto* ping = std::get_if<PingQuery>(&routed)) {
        auto work = [q = std::move(ping->coreSha256)] { return handle_ping(q); };
        co_return co_await OnBlockingPool(work, PingTaskFailed);
    }
    if (std::holds_alternative<LogsRequest>(routed)) co_return logs_reply();
    auto [ec, ignored] = co_await state->turn.async_receive(kTuple);
    if (ec) co_return std::nullopt;
    TurnGuard guard(state->turn);
    if (auto* start = std::get_if<StartParams>(&routed)) {
        auto work = [p = std::move(*start), local, remote] {
            return handle_start(p.address, p.sessionId, LookUpCaller(local, remote));
        };
        co_return co_await OnBlockingPool(work, StartTaskFailed);
    }
    auto work = [id = std::move(std::get<StopParams>(routed).sessionId)] { return handle_stop(id); };
    co_return co_await OnBlockingPool(work, StopTaskFailed);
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

// The caller holds mu. Takes a waiting connection out of the counts and the idle list.
void Evict(ServerState& state, const ConnectionPtr& conn) {
    state.idle.erase(conn->idlePosition);
    conn->waiting = false;
    conn->evicted = true;
    --state.counted;
    if (--state.perPeer[conn->peer] == 0) state.perPeer.erase(conn->peer);
}

// The caller holds mu. The connection that has waited longest, of one peer or of any.
ConnectionPtr LongestWaiting(ServerState& state, std::optional<uint32_t> peer) {
    for (const auto& conn : state.idle) {
        if (!peer || conn->peer == *peer) return conn;
    }
    return nullptr;
}

// The caller holds mu. A new connection takes the place of the connection of its peer (or, at the
// total limit, of anyone) that has waited longest for a request, so that a flood of connections
// cycles through its own places and a client that comes to ask something is served. When every
// place is taken by a request in progress, the new connection is refused.
bool Admit(ServerState& state, const ConnectionPtr& conn, std::vector<ConnectionPtr>& evicted) {
    auto makeRoom = [&](std::optional<uint32_t> peer) {
        ConnectionPtr victim = LongestWaiting(state, peer);
        if (!victim) return false;
        Evict(state, victim);
        evicted.push_back(std::move(victim));
        return true;
    };
    auto found = state.perPeer.find(conn->peer);
    if (found != state.perPeer.end() && found->second >= state.limits.perPeer && !makeRoom(conn->peer))
        return false;
    if (state.counted >= state.limits.total && !makeRoom(std::nullopt)) return false;
    state.connections.insert(conn);
    ++state.counted;
    ++state.perPeer[conn->peer];
    return true;
}

// Before a read: the connection waits for a request, unless it was evicted or the server drains.
bool StartWaiting(ServerState& state, const ConnectionPtr& conn) {
    std::lock_guard lock(state.mu);
    if (conn->evicted || state.draining) return false;
    conn->waiting = true;
    conn->idlePosition = state.idle.insert(state.idle.end(), conn);
    return true;
}

// After a read: the connection serves what it read, unless it was evicted meanwhile.
bool StopWaiting(ServerState& state, const ConnectionPtr& conn) {
    std::lock_guard lock(state.mu);
    if (conn->evicted) return false;
    if (conn->waiting) state.idle.erase(conn->idlePosition);
    conn->waiting = false;
    return true;
}

void Forget(ServerState& state, const ConnectionPtr& conn) {
    std::lock_guard lock(state.mu);
    if (conn->waiting) state.idle.erase(conn->idlePosition);
    conn->waiting = false;
    if (!conn->evicted) {
        --state.counted;
        if (--state.perPeer[conn->peer] == 0) state.perPeer.erase(conn->peer);
    }
    state.connections.erase(conn);
    if (state.draining && state.connections.empty())
        state.drained.try_send(boost::system::error_code(), true);
}

bool Draining(ServerState& state) {
    std::lock_guard lock(state.mu);
    return state.draining;
}

Task<void> Serve(StatePtr state, ConnectionPtr conn) {
    boost::system::error_code ignored;
    const auto local = conn->stream.socket().local_endpoint(ignored);
    const auto remote = conn->stream.socket().remote_endpoint(ignored);
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        if (!StartWaiting(*state, conn)) break;
        conn->stream.expires_after(kRequestTimeout);
        auto [ec, n] = co_await http::async_read(conn->stream, buffer, parser, kTuple);
        if (!StopWaiting(*state, conn)) break;
        if (ec == http::error::body_limit) {
            // A body that cannot be read is a refusal like any other unreadable body.
            auto res = ToResponse(
                error_reply("internalError", "unhandled Helper request rejection", std::nullopt, 500),
                parser.get().version(), false);
            conn->stream.expires_after(kWriteTimeout);
            co_await http::async_write(conn->stream, res, kTuple);
            break;
        }
        if (ec) break;
        conn->stream.expires_never();
        auto& req = parser.get();
        Request request{std::string(req.method_string()), std::string(req.target()), std::nullopt,
                        std::move(req.body())};
        if (auto it = req.find(http::field::content_type); it != req.end())
            request.contentType = std::string(it->value());
        std::optional<Reply> reply = co_await Answer(state, request, local, remote);
        if (!reply) break;
        bool keepAlive = req.keep_alive() && !Draining(*state);
        auto res = ToResponse(std::move(*reply), req.version(), keepAlive);
        conn->stream.expires_after(kWriteTimeout);
        auto [wec, wn] = co_await http::async_write(conn->stream, res, kTuple);
        if (wec || !keepAlive) break;
    }
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    conn->stream.close();
    Forget(*state, conn);
}

bool ConnectionLevel(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

// Runs on the acceptor's strand.
Task<void> AcceptLoop(StatePtr state, core::runtime::Executor ex) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto backOff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackOff);
    for (;;) {
        core::runtime::Executor strand = asio::make_strand(ex);
        auto [ec, socket] = co_await state->acceptor.async_accept(strand, kTuple);
        if (Draining(*state)) break;
        if (ec) {
            // Out of descriptors or memory: wait, longer each time, rather than spin.
            if (!ConnectionLevel(ec)) {
                pause.expires_after(backOff);
                co_await pause.async_wait(kTuple);
                backOff = std::min<std::chrono::milliseconds>(backOff * 2, kMaxBackOff);
            }
            continue;
        }
        backOff = kFirstBackOff;
        boost::system::error_code peerError;
        auto peer = socket.remote_endpoint(peerError);
        // Bound to loopback, so this holds; checked all the same, since the API starts a root core.
        if (peerError || !peer.address().is_v4() || !peer.address().is_loopback()) continue;
        auto conn = std::make_shared<Connection>(std::move(socket), peer.address().to_v4().to_uint());
        std::vector<ConnectionPtr> evicted;
        bool admitted = false, draining;
        {
            std::lock_guard lock(state->mu);
            draining = state->draining;
            if (!draining) admitted = Admit(*state, conn, evicted);
        }
        for (const auto& victim : evicted) CloseOnStrand(victim);
        if (draining) break;
        if (!admitted) {
            conn->stream.close();
            continue;
        }
        asio::co_spawn(strand, Serve(state, conn), asio::detached);
    }
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
}

Task<void> SignalGraceOver(StatePtr state) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kDrainGrace);
    co_await timer.async_wait(kTuple);
    state->drained.try_send(boost::system::error_code(), false);
}

// Waits until every connection has ended; with the grace, gives up when it runs out (false).
Task<bool> WaitForConnections(StatePtr state, bool untilGrace) {
    for (;;) {
        {
            std::lock_guard lock(state->mu);
            if (state->connections.empty()) co_return true;
        }
        auto [ec, emptied] = co_await state->drained.async_receive(kTuple);
        if (ec || (untilGrace && !emptied)) co_return false;
    }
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
    state->limits = ConnectionLimits();
    state->turn.try_send(boost::system::error_code(), true);
    asio::co_spawn(state->acceptor.get_executor(), AcceptLoop(state, ex), asio::detached);

    stop.OnChange([state] { state->stopped.try_send(boost::system::error_code(), true); });
    if (!stop.Value()) co_await state->stopped.async_receive(kTuple);

    status.ReportStopPending();
    std::vector<ConnectionPtr> waiting;
    {
        std::lock_guard lock(state->mu);
        state->draining = true;
        waiting.assign(state->idle.begin(), state->idle.end());
    }
    // No new connection; idle ones end at once, one with a request in progress answers it first.
    asio::post(state->acceptor.get_executor(), [state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
    for (const auto& conn : waiting) CloseOnStrand(conn);
    asio::co_spawn(ex, SignalGraceOver(state), asio::detached);
    if (!co_await WaitForConnections(state, true)) {
        // A client that does not take its answer, or requests still queued for their turn: they
        // are dropped, and the start or stop that already runs is waited for.
        state->turn.close();
        std::vector<ConnectionPtr> open;
        {
            std::lock_guard lock(state->mu);
            open.assign(state->connections.begin(), state->connections.end());
        }
        for (const auto& conn : open) CloseOnStrand(conn);
        co_await WaitForConnections(state, false);
    }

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
