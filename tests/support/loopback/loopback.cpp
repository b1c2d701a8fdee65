#include "tests/support/loopback/loopback.h"
#include "tests/support/ports.h"

#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/timer.h"
#include "platform/process/process.h"

namespace tests {

using namespace std::chrono_literals;
namespace net = core::net;
namespace runtime = core::runtime;
using core::Error;
using core::Result;

core::netip::AddrPort Loopback(uint16_t port) {
    return core::netip::AddrPort(core::netip::Addr::From4({127, 0, 0, 1}), port);
}

ConnPair ConnectPair() {
    return runtime::RunSync([]() -> Task<ConnPair> {
        Result<net::ListenerPtr> ln = net::ListenTCP(Loopback());
        if (!ln) throw std::runtime_error("listen: " + ln.Err().Message());
        uint16_t port = (*ln)->Addr()->AddrPort()->Port();
        runtime::ContextPtr bg = runtime::Context::Background();
        Result<ConnPtr> client = co_await net::DialTCP(bg, Loopback(port));
        if (!client) throw std::runtime_error("dial: " + client.Err().Message());
        Result<ConnPtr> server = co_await (*ln)->Accept();
        if (!server) throw std::runtime_error("accept: " + server.Err().Message());
        (*ln)->Close();
        co_return ConnPair{*client, *server};
    });
}

uint16_t FreePort() {
    uint16_t port = support::FreePort();
    if (port == 0) throw std::runtime_error("no free loopback port");
    return port;
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        bool up = runtime::RunSync([port]() -> Task<bool> {
            auto [ctx, cancel] = runtime::WithTimeout(runtime::Context::Background(), 500ms);
            Result<ConnPtr> c = co_await net::DialTCP(ctx, Loopback(port));
            cancel();
            if (!c) co_return false;
            (*c)->Close();
            co_return true;
        });
        if (up) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

struct LoopbackServer::State {
    Handler handler;
    net::ListenerPtr listener;
    std::mutex mu;  // guards the fields below
    std::condition_variable idle;
    std::vector<ConnPtr> conns;
    int active = 0;  // the accept loop and the running handlers
    int accepted = 0;
    bool closed = false;

    void Leave() {
        std::lock_guard lock(mu);
        if (--active == 0) idle.notify_all();
    }
};

namespace {

using State = LoopbackServer::State;

Task<void> RunHandler(std::shared_ptr<State> s, LoopbackServer* server, ConnPtr conn) {
    try {
        co_await s->handler(conn, *server);
    } catch (...) {
        conn->Close();
        s->Leave();
        throw;
    }
    conn->Close();
    s->Leave();
}

Task<void> AcceptLoop(std::shared_ptr<State> s, LoopbackServer* server) {
    for (;;) {
        Result<ConnPtr> c = co_await s->listener->Accept();
        if (!c) break;
        {
            std::lock_guard lock(s->mu);
            if (s->closed) {
                (*c)->Close();
                break;
            }
            s->conns.push_back(*c);
            ++s->accepted;
            ++s->active;
        }
        runtime::Spawn(RunHandler(s, server, *c));
    }
    s->Leave();
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    Result<net::ListenerPtr> ln = net::ListenTCP(Loopback());
    if (!ln) throw std::runtime_error("listen: " + ln.Err().Message());
    state_->listener = *ln;
    state_->active = 1;
    runtime::Spawn(AcceptLoop(state_, this));
}

LoopbackServer::~LoopbackServer() {
    std::vector<ConnPtr> conns;
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        conns.swap(state_->conns);
    }
    state_->listener->Close();
    for (auto& c : conns) c->Close();
    std::unique_lock lock(state_->mu);
    state_->idle.wait(lock, [&] { return state_->active == 0; });
}

uint16_t LoopbackServer::Port() const { return state_->listener->Addr()->AddrPort()->Port(); }

void LoopbackServer::Track(ConnPtr conn) {
    std::unique_lock lock(state_->mu);
    if (state_->closed) {
        lock.unlock();
        conn->Close();
        return;
    }
    state_->conns.push_back(std::move(conn));
}

int LoopbackServer::Accepted() const {
    std::lock_guard lock(state_->mu);
    return state_->accepted;
}

namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Task<void> ServeHttp(std::shared_ptr<const std::string> body, ConnPtr c) {
    c->SetDeadline(std::chrono::steady_clock::now() + 20s);
    std::string head;
    uint8_t buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > 64 * 1024) co_return;
        net::IoResult r = co_await c->Read(buf);
        head.append(reinterpret_cast<const char*>(buf), r.n);
        if (r.err) co_return;
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(body->size()) + "\r\nConnection: close\r\n\r\n";
    reply += *body;
    net::IoResult w = co_await c->Write(Bytes(reply));
    if (w.err) co_return;
    // A graceful end: the client sees the whole body before the connection goes.
    c->CloseWrite();
    for (;;) {
        net::IoResult r = co_await c->Read(buf);
        if (r.err) break;
    }
}

}  // namespace

HttpOrigin::HttpOrigin(std::string body)
    : body_(std::make_shared<const std::string>(std::move(body))),
      server_([body = body_](ConnPtr c, LoopbackServer&) { return ServeHttp(body, c); }) {}

namespace {

class StaticAuthenticator final : public core::auth::Authenticator {
  public:
    explicit StaticAuthenticator(std::map<std::string, std::string> users) : users_(std::move(users)) {}
    std::vector<std::string> Users() const override {
        std::vector<std::string> out;
        for (const auto& [name, pass] : users_) out.push_back(name);
        return out;
    }
    bool Verify(std::string_view user, std::string_view pass) const override {
        auto it = users_.find(std::string(user));
        return it != users_.end() && it->second == pass;
    }

  private:
    std::map<std::string, std::string> users_;
};

}  // namespace

core::auth::AuthenticatorPtr StaticUsers(std::map<std::string, std::string> users) {
    return std::make_shared<StaticAuthenticator>(std::move(users));
}

std::string PatternBody(size_t size) {
    std::string out(size, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

ProgramResult RunProgram(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    ProgramResult res;
    platform::process::SpawnOptions opts;
    opts.path = args.at(0);
    opts.args = args;
    opts.captureStdout = true;
    opts.captureStderr = true;
    auto child = platform::process::Spawn(opts);
    if (!child) {
        res.err = "spawn " + args.at(0) + ": " + child.Error().message();
        return res;
    }
    platform::common::UniqueFd out = child->TakeStdout(), err = child->TakeStderr();
    auto end = std::chrono::steady_clock::now() + timeout;
    while (out.Valid() || err.Valid()) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child->KillGroup();
            res.err += "\n[killed at the time limit]";
            return res;
        }
        pollfd fds[2] = {{out.Valid() ? out.Get() : -1, POLLIN, 0},
                         {err.Valid() ? err.Get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            std::string& dst = i == 0 ? res.out : res.err;
            if (n > 0) {
                dst.append(buf, static_cast<size_t>(n));
            } else {
                (i == 0 ? out : err).Reset();
            }
        }
    }
    auto code = child->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    if (code && *code) res.exitCode = **code;
    return res;
}

struct Peer::Impl {
    std::optional<platform::process::Child> child;
};

Peer::Peer(const std::vector<std::string>& args) : impl_(std::make_unique<Impl>()) {
    platform::process::SpawnOptions opts;
    opts.path = args.at(0);
    opts.args = args;
    auto child = platform::process::Spawn(opts);
    if (!child) throw std::runtime_error("spawn " + args.at(0) + ": " + child.Error().message());
    impl_->child.emplace(std::move(*child));
}

Peer::~Peer() = default;

bool Peer::Running() const { return impl_->child && impl_->child->Running(); }

bool Peer::Listens(uint16_t port) const { return Running() && support::ListensOn(impl_->child->Pid(), port); }

}  // namespace tests
