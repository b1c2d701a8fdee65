#include "core/engine/adapter/inbound/listen.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/sockopt/sockopt.h"
#include "platform/pipe/pipe.h"

namespace core::inbound {

namespace {

bool examined(const std::string& network) {
    static const char* const kNets[] = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip", "ip4", "ip6"};
    for (const char* n : kNets) {
        if (network == n) return true;
    }
    return false;
}

bool v6Only(const std::string& network) { return network == "tcp6" || network == "udp6" || network == "ip6"; }

// "localhost" becomes the loopback literal; any other host must be an IP literal, so listening
// never looks a name up.
Result<std::string> preResolve(const std::string& network, const std::string& address) {
    if (!examined(network)) return address;
    auto split = netip::SplitHostPort(address);
    if (!split || split->host.empty()) return address;
    if (split->host == "localhost")
        return netip::JoinHostPort(v6Only(network) ? "::1" : "127.0.0.1", split->port);
    if (!netip::ParseAddr(split->host)) return gofmt::Errorf("invalid network address: %s", address);
    return address;
}

// The socket settings of every listen: Fast Open and multipath TCP as the inbound switches say,
// and the routing mark set before bind.
net::ListenConfig socketSettings(int64_t routeMark) {
    net::ListenConfig lc;
    lc.FastOpen = Tfo();
    lc.MultipathTCP = MPTCP();
    if (routeMark != 0) {
        lc.Control = [routeMark](const std::string&, const std::string&, net::RawSocket fd) {
            return sockopt::RawConnMark(fd, static_cast<int>(routeMark));
        };
    }
    return lc;
}

}  // namespace

Result<net::ListenerPtr> ListenConfig::Listen(runtime::ContextPtr, const std::string& network,
                                              const std::string& address) {
    Result<std::string> addr = preResolve(network, address);
    if (!addr) return addr.Err();
    if (network != "tcp" && network != "tcp4" && network != "tcp6" && network != "unix")
        return gofmt::Errorf("listen %s: unknown network %s", network, network);
    return socketSettings(routeMark_).Listen(network, *addr);
}

Result<net::PacketConnPtr> ListenConfig::ListenPacket(runtime::ContextPtr, const std::string& network,
                                                      const std::string& address) {
    Result<std::string> addr = preResolve(network, address);
    if (!addr) return addr.Err();
    net::ListenConfig lc = socketSettings(routeMark_);
    if (reusePort_) {
        lc.Control = net::ChainControl(
            [](const std::string&, const std::string&, net::RawSocket fd) {
                return net::SetsockoptInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
            },
            std::move(lc.Control));
    }
    return lc.ListenPacket(network, *addr);
}

std::shared_ptr<ListenConfig> NewListenConfig(int64_t routeMark) {
    return std::make_shared<ListenConfig>(routeMark);
}

std::vector<net::PacketConnPtr> ShareUDPPort(const net::PacketConnPtr& first, const std::string& address,
                                             constant::InboundListenConfig& lc, size_t most) {
    auto* own = dynamic_cast<ListenConfig*>(&lc);
    auto* raw = dynamic_cast<net::RawConn*>(first.get());
    const size_t loops = runtime::LoopCount();
    auto split = netip::SplitHostPort(address);
    std::optional<netip::AddrPort> bound;
    if (net::AddrPtr local = first->LocalAddr()) bound = local->AddrPort();
    if (!own || !raw || loops < 2 || !split || !bound) return {};
    Error setErr;
    Error err = raw->Control(
        [&](net::RawSocket fd) { setErr = net::SetsockoptInt(fd, SOL_SOCKET, SO_REUSEPORT, 1); });
    if (err || setErr) return {};
    ListenConfig sharing(*own);
    sharing.SetReusePort(true);
    const std::string at = netip::JoinHostPort(split->host, std::to_string(bound->Port()));
    std::vector<net::PacketConnPtr> more;
    for (size_t i = 1; i < std::min(loops, most); i++) {
        Result<net::PacketConnPtr> pc = sharing.ListenPacket(runtime::Context::Background(), "udp", at);
        if (!pc) break;  // fewer readers then
        more.push_back(*pc);
    }
    return more;
}

void ReadOnMoreLoops(const std::vector<net::PacketConnPtr>& more,
                     const std::function<runtime::Task<void>(net::PacketConnPtr)>& read) {
    runtime::Loop* here = runtime::CurrentLoop();
    const size_t first = here ? runtime::LoopIndex(*here) : 0;
    for (size_t i = 0; i < more.size(); i++)
        runtime::SpawnOn(runtime::LoopAt((first + 1 + i) % runtime::LoopCount()), read(more[i]));
}

std::string NamedPipeSDDL() {
    const char* env = std::getenv("LISTEN_NAMEDPIPE_SDDL");
    if (env && *env) return env;
    return "D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)";
}

namespace {

// Keeps the pipe's server end, which removes the pipe's name when it goes.
class PipeListener final : public net::Listener {
  public:
    PipeListener(net::ListenerPtr inner, platform::pipe::Server server)
        : inner_(std::move(inner)), server_(std::move(server)) {}
    runtime::Task<Result<net::ConnPtr>> Accept() override { return inner_->Accept(); }
    Error Close() override {
        Error err = inner_->Close();
        std::lock_guard lock(mu_);
        server_.reset();
        return err;
    }
    net::AddrPtr Addr() const override { return inner_->Addr(); }

  private:
    net::ListenerPtr inner_;
    std::mutex mu_;  // guards server_
    std::optional<platform::pipe::Server> server_;
};

}  // namespace

// The pipe's access is the platform layer's: this backend's server end admits only its own user,
// narrower than the descriptor text allows.
Result<net::ListenerPtr> ListenNamedPipe(const std::string& path) {
    auto server = platform::pipe::Server::Listen(path);
    if (!server) return errors::FromErrno(server.Error().value());
    int fd = server->ReleaseHandle();
    net::ListenerPtr inner = net::NewUnixListener(fd, server->Path());
    return net::ListenerPtr(std::make_shared<PipeListener>(std::move(inner), std::move(*server)));
}

}  // namespace core::inbound
