#pragma once

// The KCP tunnel: streams multiplexed (smux) over a few KCP sessions with forward error correction
// and a packet cipher, optionally compressed with the Snappy framing format. The client spreads
// streams over `conn` sessions in turn and renews them after `autoexpire`; the server serves every
// KCP session of a socket.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/transport/kcp/crypt.h"
#include "core/engine/transport/kcptun/config.h"

namespace core::kcptun {

using runtime::Task;

// The packet cipher for the settings (nil for "null"); an unknown `crypt` becomes "aes".
kcp::BlockCryptPtr NewBlock(Config& config);

// Wraps a stream in the Snappy framing format; every write is compressed and sent at once.
net::ConnPtr NewCompStream(net::ConnPtr conn);

// Gives the UDP socket a new session runs on, and the server's address.
using DialFunc = std::function<Task<Result<std::pair<net::PacketConnPtr, net::AddrPtr>>>(runtime::ContextPtr)>;

class Client {
  public:
    virtual ~Client() = default;
    virtual Task<Result<net::ConnPtr>> OpenStream(runtime::ContextPtr ctx, DialFunc dial) = 0;
    // Stops the scavenger and ends the sessions; later streams fail with ErrClosed.
    virtual void Close() = 0;
    // For tests: the slot the last stream went to.
    virtual int LastSlot() const = 0;
    // For tests, before the first stream: the clock `autoexpire` and the scavenger read.
    virtual void SetClock(std::function<std::chrono::steady_clock::time_point()> now) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

ClientPtr NewClient(Config config);

class Server {
  public:
    virtual ~Server() = default;
    // Serves the KCP sessions of pc until accepting fails; each stream goes to handler on a task
    // of its own, which owns it.
    virtual Task<Error> Serve(net::PacketConnPtr pc, std::function<Task<void>(net::ConnPtr)> handler) = 0;
};
using ServerPtr = std::shared_ptr<Server>;

ServerPtr NewServer(Config config);

}  // namespace core::kcptun
