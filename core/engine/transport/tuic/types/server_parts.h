#pragma once

// What the server handlers of both TUIC versions share: the one judgement of a connection's
// authentication that every request waits for, and the UDP packet handed to the inbound, whose
// answers go back on its association until the client dissociates it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/tunnel.h"
#include "core/engine/transport/tuic/types/types.h"

namespace core::tuic_types {

class authJudge {
  public:
    explicit authJudge(quic::ConnectionPtr conn) : conn_(std::move(conn)) {}
    bool Ok() const { return ok_.load(); }
    // The first judgement or time-out decides; a refusal closes the connection with 0xfffffff1
    // "AuthenticationFailed". onDecide runs before any waiting request goes on.
    void Judge(bool ok, const std::function<void()>& onDecide = nullptr);
    // Closes the connection with 0xfffffff2 "AuthenticationTimeout" unless already decided.
    void Timeout();
    // Returns once decided; Ok() then tells how.
    runtime::Task<void> Wait() const { return signal_.Wait(); }

  private:
    quic::ConnectionPtr conn_;
    runtime::Signal signal_;
    std::atomic<bool> ok_{false};
    std::once_flag once_;
};

// Set by the client's Dissociate; shared by every packet of the association.
using Dissociated = std::shared_ptr<std::atomic<bool>>;

class serverUDPPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {
  public:
    std::span<const uint8_t> Data() const override { return data_; }
    void Drop() override {
        data_.clear();
        data_.shrink_to_fit();
    }
    net::AddrPtr LocalAddr() const override { return source_; }
    net::AddrPtr InAddr() const override { return conn_->LocalAddr(); }

  protected:
    // The source reads "tuic-<connection id>-<association id>" over the connection's remote address.
    serverUDPPacket(quic::ConnectionPtr conn, std::vector<uint8_t> data, Dissociated dissociated,
                    const utils::UUID& connId, uint32_t assocId);
    // The refusal an answer meets before it is encoded: too large for the relay mode, dissociated.
    Error writeBackRefusal(size_t size, size_t maxSize, bool native, const net::AddrPtr& addr) const;

    quic::ConnectionPtr conn_;

  private:
    std::vector<uint8_t> data_;
    Dissociated dissociated_;
    net::AddrPtr source_;
};

// A request on a connection that did not authenticate.
extern const Error ErrNotAuthenticated;  // "tuic: connection not authenticated"

// The target of a Connect of either version read from a stream, once the connection's
// authentication is judged; the stream is closed on a failure. name names a command of the wrong
// type.
runtime::Task<Result<Address>> ReadConnectStream(net::Conn& conn, bool noneHasNoPort,
                                                 std::string (*name)(uint8_t), const authJudge& auth);

// Opens a unidirectional stream, writes command in one write and ends the stream.
runtime::Task<Error> WriteUniStream(const quic::ConnectionPtr& conn, std::span<const uint8_t> command);

}  // namespace core::tuic_types
