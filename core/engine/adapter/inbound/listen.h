#pragma once

// How every inbound opens its sockets: listen addresses are IP literals or "localhost" (never looked
// up), and a named-pipe listener for the control API.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/constant/listener.h"

namespace core::inbound {

class ListenConfig final : public constant::InboundListenConfig {
  public:
    explicit ListenConfig(int64_t routeMark = 0) : routeMark_(routeMark) {}
    void SetRouteMark(int64_t mark) { routeMark_ = mark; }
    int64_t RouteMark() const { return routeMark_; }
    // UDP sockets bound with SO_REUSEPORT, so that several of this process share one address.
    void SetReusePort(bool on) { reusePort_ = on; }

    // "invalid network address: %s" for a host that is neither "localhost" nor an IP literal.
    Result<net::ListenerPtr> Listen(runtime::ContextPtr ctx, const std::string& network,
                                    const std::string& address) override;
    Result<net::PacketConnPtr> ListenPacket(runtime::ContextPtr ctx, const std::string& network,
                                            const std::string& address) override;

  private:
    int64_t routeMark_;
    bool reusePort_ = false;
};

std::shared_ptr<ListenConfig> NewListenConfig(int64_t routeMark = 0);

// Up to most - 1 more sockets on the UDP address that first is bound to (the host as given, the port
// as bound), so that readers on more loops share it (SO_REUSEPORT): the kernel keeps each client's
// datagrams on one socket, so a flow keeps its order while the flows spread over the readers. first
// was bound alone, so that a port someone holds was refused as before, and joins the group now.
// None where lc is the embedder's own or the process has one loop.
std::vector<net::PacketConnPtr> ShareUDPPort(const net::PacketConnPtr& first, const std::string& address,
                                             constant::InboundListenConfig& lc, size_t most);
// Spawns read for each of the sockets ShareUDPPort gave, each on a loop of its own after the
// caller's (whose loop reads the first).
void ReadOnMoreLoops(const std::vector<net::PacketConnPtr>& more,
                     const std::function<runtime::Task<void>(net::PacketConnPtr)>& read);

// A listener on a named pipe (`\\.\pipe\NAME`); accepted connections are stream connections.
Result<net::ListenerPtr> ListenNamedPipe(const std::string& path);

// The security descriptor text named-pipe listeners are created with.
std::string NamedPipeSDDL();

}  // namespace core::inbound
