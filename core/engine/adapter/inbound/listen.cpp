#include "core/engine/adapter/inbound/listen.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/engine/adapter/inbound/inbound.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/dialer.h"
#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/await.h"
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

// The socket address to bind: an empty host is every address of the network's families.
Result<netip::AddrPort> bindAddr(const std::string& network, const std::string& address) {
    auto split = netip::SplitHostPort(address);
    if (!split) return split.Err();
    netip::Addr ip;
    if (split->host.empty()) {
        ip = (network.back() == '4') ? netip::Addr::IPv4Unspecified() : netip::Addr::IPv6Unspecified();
    } else {
        auto parsed = netip::ParseAddr(split->host);
        if (!parsed) return parsed.Err();
        ip = *parsed;
    }
    unsigned port = 0;
    for (char c : split->port) {
        if (c < '0' || c > '9' || (port = port * 10 + unsigned(c - '0')) > 65535)
            return gofmt::Errorf("invalid port %q", split->port);
    }
    return netip::AddrPort(ip, uint16_t(port));
}

}  // namespace

// Fast Open, multipath and the routing mark are switches of the listening socket that this
// platform's plain listen leaves at their defaults.
Result<net::ListenerPtr> ListenConfig::Listen(runtime::ContextPtr, const std::string& network,
                                              const std::string& address) {
    Result<std::string> addr = preResolve(network, address);
    if (!addr) return addr.Err();
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
        return gofmt::Errorf("listen %s: unknown network %s", network, network);
    Result<netip::AddrPort> ap = bindAddr(network, *addr);
    if (!ap) return ap.Err();
    return net::ListenTCP(*ap);
}

Result<net::PacketConnPtr> ListenConfig::ListenPacket(runtime::ContextPtr, const std::string& network,
                                                      const std::string& address) {
    Result<std::string> addr = preResolve(network, address);
    if (!addr) return addr.Err();
    net::ListenConfig lc;
    return lc.ListenPacket(network, *addr);
}

std::shared_ptr<ListenConfig> NewListenConfig(int64_t routeMark) {
    return std::make_shared<ListenConfig>(routeMark);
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
