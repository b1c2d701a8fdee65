#pragma once

// The client side both TUIC versions share: the `Client` a pool holds, and the core of every
// client: at most one QUIC connection at a time, dialled on first use and authenticated in the
// background, a budget of open streams whose units come back a while after each close, the table of
// UDP associations, and the force-close after a failure of the whole connection.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/constant/metadata.h"

namespace core::tuic_types {

class quicStreamConn;

using DialFunc = std::function<runtime::Task<Result<quic::ConnectionPtr>>(runtime::ContextPtr)>;

class Client {
  public:
    virtual ~Client() = default;
    // Marks the client closed; its connection goes once no stream is open.
    virtual void Close() = 0;
    virtual runtime::Task<Result<net::ConnPtr>> DialContext(runtime::ContextPtr ctx,
                                                            const constant::Metadata& metadata) = 0;
    virtual std::chrono::steady_clock::time_point LastVisited() const = 0;
    virtual runtime::Task<Result<net::PacketConnPtr>> ListenPacket(runtime::ContextPtr ctx,
                                                                   const constant::Metadata& metadata) = 0;
    virtual int64_t OpenStreams() const = 0;
    virtual void SetLastVisited(std::chrono::steady_clock::time_point t) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// True for failures of the whole QUIC connection (closed by either side, timed out), after which the
// client dials anew; false for a stream's own errors and format errors.
bool IsConnectionError(const Error& err);

// The receiving half of one UDP association: what the connection's receiving tasks hand over waits
// in a bounded queue (an association nobody reads drops what does not fit), read with a deadline.
class assocBase : public net::PacketConn {
  public:
    assocBase();
    ~assocBase() override;
    runtime::Task<net::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
    Error SetReadDeadline(net::Deadline t) override {
        readDeadline_ = t;
        return {};
    }
    Error SetWriteDeadline(net::Deadline) override { return {}; }
    // A whole packet from the connection; dropped once closed or when the queue is full.
    void Push(std::vector<uint8_t> data, netip::AddrPort from);

  protected:
    // Ends the reads; true for the first call only.
    bool markClosed();
    bool closed() const { return closed_.load(); }

  private:
    struct queue;
    std::unique_ptr<queue> queue_;
    std::atomic<bool> closed_{false};
    std::atomic<net::Deadline> readDeadline_{};
};

class clientBase;

// One UDP association of a client: its Close forgets it at once and tells the server with the
// version's Dissociate.
class clientAssoc : public assocBase {
  public:
    clientAssoc(std::shared_ptr<clientBase> client, quic::ConnectionPtr conn, uint32_t id,
                std::vector<uint8_t> dissociate);
    ~clientAssoc() override { (void)clientAssoc::Close(); }
    Error Close() override;
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }

  protected:
    std::shared_ptr<clientBase> client_;
    quic::ConnectionPtr conn_;
    uint32_t id_;

  private:
    std::vector<uint8_t> dissociate_;
};

class clientBase : public Client, public std::enable_shared_from_this<clientBase> {
  public:
    ~clientBase() override;
    void Close() override;
    int64_t OpenStreams() const override { return openStreams_.load(); }
    std::chrono::steady_clock::time_point LastVisited() const override;
    void SetLastVisited(std::chrono::steady_clock::time_point t) override;

    // For tests: how long a closed stream keeps its unit of the budget.
    static std::chrono::nanoseconds ReleaseDelay;

    // The failure filter: a failure of the whole connection force-closes it.
    void deferQuicConn(const quic::ConnectionPtr& conn, const Error& err);
    // Gives the stream's unit of the budget back after ReleaseDelay; the last one of a closed client
    // closes its connection.
    void release(const quic::ConnectionPtr& conn);
    // Forgets the association at once and sends its Dissociate on the connection; its unit of the
    // budget comes back after ReleaseDelay.
    void endAssoc(const quic::ConnectionPtr& conn, uint32_t id, std::vector<uint8_t> dissociate);

  protected:
    // kind names the version in the debug log ("TuicV4", "TuicV5").
    clientBase(const char* kind, bool udp, int64_t maxOpenStreams, DialFunc dialFn);

    runtime::Task<Result<quic::ConnectionPtr>> getQuicConn(runtime::ContextPtr ctx);
    Error takeBudget();
    // A unit of the budget taken for a stream that never opened.
    void giveBack() { openStreams_.fetch_sub(1); }
    // The stream of a TCP connection, opened with a Connect of version ver to metadata's destination.
    runtime::Task<Result<std::shared_ptr<quicStreamConn>>> openConnect(runtime::ContextPtr ctx,
                                                                       const constant::Metadata& metadata,
                                                                       uint8_t ver);
    // A bidirectional stream that starts with command, counted in the budget until ReleaseDelay
    // after its close; on failure the unit comes back and the failure filter has seen the error.
    runtime::Task<Result<std::shared_ptr<quicStreamConn>>> openStreamConn(quic::ConnectionPtr conn,
                                                                          std::span<const uint8_t> command);
    void forceClose(const quic::ConnectionPtr& conn, const Error& err);
    // A new association on the connection under a free random id of at most maxId, registered in
    // the same step and counted in the budget.
    using NewAssocFn = std::function<std::shared_ptr<assocBase>(uint32_t id, quic::ConnectionPtr conn)>;
    runtime::Task<Result<net::PacketConnPtr>> openAssoc(runtime::ContextPtr ctx, uint32_t maxId,
                                                        NewAssocFn make);
    std::shared_ptr<assocBase> findAssoc(uint32_t id);
    bool udp() const { return udp_; }

    // The version's own parts: the authentication sent on each new connection, which relay mode
    // this client receives packets by, and a received datagram or unidirectional stream.
    virtual runtime::Task<Error> authenticate(quic::ConnectionPtr conn) = 0;
    virtual bool receivesUniStreams() const = 0;
    virtual void onDatagram(std::span<const uint8_t> datagram) = 0;
    virtual void onUniStream(std::span<const uint8_t> content) = 0;

  private:
    const char* kind_;
    bool udp_;
    int64_t maxOpenStreams_;
    DialFunc dialFn_;
    runtime::AsyncMutex connMutex_;  // held across a dial
    mutable std::mutex mu_;          // guards quicConn_, assocs_, lastVisited_
    quic::ConnectionPtr quicConn_;
    std::unordered_map<uint32_t, std::weak_ptr<assocBase>> assocs_;
    std::chrono::steady_clock::time_point lastVisited_{};
    std::atomic<int64_t> openStreams_{0};
    std::atomic<bool> closed_{false};
};

// The whole content of a unidirectional stream, at most 65535 bytes of data and its command.
runtime::Task<Result<std::vector<uint8_t>>> ReadUniStream(quic::Stream& s);

}  // namespace core::tuic_types
