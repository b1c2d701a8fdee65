#pragma once

// The node's wire transport: UDP sockets made by the outbound's dialer, a read task handing each
// datagram to the node, and a send queue of reused buffers drained by one writer task.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/runtime.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/constant/conn.h"
#include "core/engine/transport/zerotier/zerotier.h"

namespace core::zerotier {

enum class FallbackMode : uint8_t { Auto, Force, Disable };

struct LocalInterface {
    std::string name;
    uint32_t flags = 0;
    std::vector<netip::Prefix> prefixes;
};

struct TransportConfig {
    constant::DialerPtr dialer;
    std::function<Result<std::vector<LocalInterface>>()> interfaces;
    std::string interfaceName;
    bool sharedUDP = true;
    bool requireSharedUDP = false;
    int primaryPort = 0;
    int secondaryPort = 0;
    int fallbackMode = int(FallbackMode::Auto);
    std::string relay;
    // info: the transport's info level; else debug.
    std::function<void(bool info, const std::string&)> log;
};

// The checks of the settings, with the messages of the outbound's table.
Error ValidateTransportConfig(const TransportConfig& c);

// What the transport hands datagrams to.
class PacketSink {
  public:
    virtual ~PacketSink() = default;
    virtual void Receive(ByteView packet, const netip::AddrPort& from) = 0;
};

class Transport : public std::enable_shared_from_this<Transport> {
  public:
    // Validates; opens nothing.
    static Result<std::shared_ptr<Transport>> New(TransportConfig config);
    ~Transport();

    // Opens the primary socket on the current loop and starts the read and write tasks.
    runtime::Task<Error> Start(runtime::ContextPtr ctx, std::weak_ptr<PacketSink> sink);
    // Queues a datagram; dropped when the queue is full or the transport is not started.
    void Send(const netip::AddrPort& to, ByteView packet);
    // Closes the sockets at once; safe from any thread, any number of times.
    void Close();
    // Waits until the transport's tasks have ended (after Close).
    runtime::Task<void> Wait();
    // The local addresses of the interfaces, for the node's direct paths.
    std::vector<netip::AddrPort> DirectPaths() const;
    // The local port of the primary socket, 0 before Start.
    uint16_t LocalPort() const { return localPort_; }

  private:
    explicit Transport(TransportConfig config) : config_(std::move(config)) {}
    runtime::Task<void> readLoop(net::PacketConnPtr conn, std::weak_ptr<PacketSink> sink);
    runtime::Task<void> writeLoop(net::PacketConnPtr conn);

    struct Out {
        netip::AddrPort to;
        Bytes data;
    };
    TransportConfig config_;
    std::mutex mu_;  // guards conn_, closed_, the queue
    net::PacketConnPtr conn_;
    bool closed_ = false;
    std::vector<Out> ring_;
    size_t head_ = 0, count_ = 0;
    std::unique_ptr<runtime::Signal> wake_;
    runtime::Loop* loop_ = nullptr;
    int running_ = 0;
    std::unique_ptr<runtime::Signal> done_;
    uint16_t localPort_ = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace core::zerotier
