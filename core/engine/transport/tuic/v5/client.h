#pragma once

// The TUIC v5 client: at most one QUIC connection at a time, dialled on first use, authenticated in
// the background; a bidirectional stream per TCP connection (opened with a Connect), Packets in the
// chosen relay mode per UDP association, and a budget of open streams.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/transport/tuic/types/types.h"
#include "core/engine/transport/tuic/v5/protocol.h"

namespace core::tuic_v5 {

using DialFunc = std::function<runtime::Task<Result<quic::ConnectionPtr>>(runtime::ContextPtr)>;

struct ClientOption {
    std::array<uint8_t, 16> Uuid{};
    std::string Password;
    tuic_types::UdpRelayMode UdpRelayMode = tuic_types::NATIVE;
    int MaxUdpRelayPacketSize = 1168;
    int64_t MaxOpenStreams = 100;
};

class Client : public std::enable_shared_from_this<Client> {
  public:
    static std::shared_ptr<Client> NewClient(ClientOption option, bool udp, DialFunc dialFn);
    ~Client();

    runtime::Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx,
                                                    const constant::Metadata& metadata);
    runtime::Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx,
                                                           const constant::Metadata& metadata);
    void Close();
    int64_t OpenStreams() const { return openStreams_.load(); }
    std::chrono::steady_clock::time_point LastVisited() const;
    void SetLastVisited(std::chrono::steady_clock::time_point t);

    // For tests: how long a closed stream keeps its unit of the budget.
    static std::chrono::nanoseconds ReleaseDelay;

  private:
    friend class assocConn;
    Client(ClientOption option, bool udp, DialFunc dialFn)
        : option_(std::move(option)), udp_(udp), dialFn_(std::move(dialFn)) {}

    runtime::Task<Result<quic::ConnectionPtr>> getQuicConn(runtime::ContextPtr ctx);
    Error takeBudget();
    void release(const quic::ConnectionPtr& conn);
    void deferQuicConn(const quic::ConnectionPtr& conn, const Error& err);
    void forceClose(const quic::ConnectionPtr& conn, const Error& err);
    void deliver(Packet packet);

    ClientOption option_;
    bool udp_;
    DialFunc dialFn_;
    runtime::AsyncMutex connMutex_;  // held across a dial
    std::mutex mu_;                  // guards quicConn_, assocs_, lastVisited_
    quic::ConnectionPtr quicConn_;
    std::unordered_map<uint16_t, std::weak_ptr<class assocConn>> assocs_;
    std::chrono::steady_clock::time_point lastVisited_{};
    std::atomic<int64_t> openStreams_{0};
    std::atomic<bool> closed_{false};
};
using ClientPtr = std::shared_ptr<Client>;

// True for failures of the whole QUIC connection (closed by either side, timed out), after which the
// client dials anew; false for a stream's own errors and format errors.
bool IsConnectionError(const Error& err);

}  // namespace core::tuic_v5
