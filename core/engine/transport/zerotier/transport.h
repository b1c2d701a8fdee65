#pragma once

// The node's wire transport: UDP sockets made by the outbound's dialer (the primary port, and the
// secondary port unless it is -1: the node listens on both and sends from the primary), a read
// task per socket handing each datagram to the node, and a send queue of reused buffers drained by
// one writer task.
//
// TCP fallback: in "force" every datagram goes over a TCP connection to the relay instead (see
// wire.h for its frames); in "auto" datagrams also go there while UDP gets nothing back, that
// is when no datagram has come in for 5 s after one that wants an answer was sent, until UDP
// answers again; "disable"
// never uses the relay. The connection is made through the dialer when first needed, made again
// after a failure (at most once a second) and closed when UDP answers again.

#include <atomic>
#include <chrono>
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
    // Queues a datagram; dropped when the queue is full or the transport is not started. A
    // datagram that wants an answer (a HELLO to a root) starts the auto mode's wait for one.
    void Send(const netip::AddrPort& to, ByteView packet, bool wantsAnswer = false);
    // Closes the sockets at once; safe from any thread, any number of times.
    void Close();
    // Waits until the transport's tasks have ended (after Close).
    runtime::Task<void> Wait();
    // The local addresses of the interfaces, for the node's direct paths.
    std::vector<netip::AddrPort> DirectPaths() const;
    // The local port of the primary socket, 0 before Start.
    uint16_t LocalPort() const { return localPort_; }
    // Whether datagrams go through the TCP relay now ("auto" after UDP went unanswered).
    bool Relaying() const { return relayRunning_.load(); }
    // The local port of the secondary socket, 0 before Start or when it is off.
    uint16_t SecondaryPort() const { return secondaryLocalPort_; }

  private:
    explicit Transport(TransportConfig config) : config_(std::move(config)) {}
    runtime::Task<void> readLoop(net::PacketConnPtr conn, std::weak_ptr<PacketSink> sink);
    runtime::Task<void> writeLoop(net::PacketConnPtr conn);
    runtime::Task<void> relayLoop();
    runtime::Task<void> relayReader(net::ConnPtr conn);
    bool udpSilentLocked(std::chrono::steady_clock::time_point now) const;
    void ended();

    struct Out {
        netip::AddrPort to;
        Bytes data;
    };
    // A ring of reused buffers.
    struct Queue {
        std::vector<Out> slots;
        size_t head = 0, count = 0;
        bool Push(const netip::AddrPort& to, ByteView packet);
        // Swaps the oldest datagram into buf (whose buffer goes back into the ring); false when empty.
        bool Pop(Bytes& buf, netip::AddrPort& to);
    };
    TransportConfig config_;
    std::mutex mu_;  // guards conn_, closed_, the queue
    net::PacketConnPtr conn_, secondary_;
    bool closed_ = false;
    Queue ring_;
    std::unique_ptr<runtime::Signal> wake_;
    runtime::Loop* loop_ = nullptr;
    int running_ = 0;  // tasks not yet ended, on the loop
    std::unique_ptr<runtime::Signal> done_;
    uint16_t localPort_ = 0, secondaryLocalPort_ = 0;
    runtime::ContextPtr ctx_;
    std::weak_ptr<PacketSink> sink_;
    // The relay's queue and connection, under mu_; the UDP times in steady-clock ticks.
    Queue tcpRing_;
    std::unique_ptr<runtime::Signal> tcpWake_;
    std::atomic<bool> relayRunning_{false};  // written under mu_
    net::ConnPtr relayConn_;
    std::atomic<int64_t> udpHeard_{0};
    int64_t unansweredSince_ = 0;
};
using TransportPtr = std::shared_ptr<Transport>;

}  // namespace core::zerotier
