/*
 * Decides a connection's authentication once and makes requests wait for that decision, and
 * provides the packet and stream helpers around it. ReadConnectStream parses a request first and
 * then waits on the authJudge, which Judge or Timeout releases.
 */
#include "core/engine/transport/tuic/types/server_parts.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/wrappers.h"
#include "core/engine/common/runtime/task.h"

namespace core::tuic_types {

void authJudge::Judge(bool ok, const std::function<void()>& onDecide) {
    std::call_once(once_, [&] {
        if (!ok) (void)conn_->CloseWithError(0xfffffff1, "AuthenticationFailed");
        if (onDecide) onDecide();
        // Stored before the signal fires, so a request that wakes up reads the final answer from
        // Ok().
        ok_ = ok;
        signal_.Fire();
    });
}

void authJudge::Timeout() {
    // Shares once_ with Judge, so a time-out after a judgement does nothing.
    std::call_once(once_, [&] {
        (void)conn_->CloseWithError(0xfffffff2, "AuthenticationTimeout");
        ok_ = false;
        signal_.Fire();
    });
}

serverUDPPacket::serverUDPPacket(quic::ConnectionPtr conn, std::vector<uint8_t> data, Dissociated dissociated,
                                 const utils::UUID& connId, uint32_t assocId)
    : conn_(std::move(conn)),
      data_(std::move(data)),
      dissociated_(std::move(dissociated)),
      source_(net::NewCustomAddr("tuic", gofmt::Sprintf("tuic-%s-%d", connId.String(), int64_t(assocId)),
                                 conn_->RemoteAddr())) {}

Error serverUDPPacket::writeBackRefusal(size_t size, size_t maxSize, bool native,
                                        const net::AddrPtr& addr) const {
    // Size is checked first, so an oversized native answer gets this error even after a
    // Dissociate.
    if (native && size > maxSize) return errors::Make<quic::DatagramTooLargeError>(int64_t(maxSize));
    if (*dissociated_ || !addr) return net::ErrClosed;
    return {};
}

const Error ErrNotAuthenticated = errors::Sentinel("tuic: connection not authenticated");

runtime::Task<Result<Address>> ReadConnectStream(net::Conn& conn, bool noneHasNoPort,
                                                 std::string (*name)(uint8_t), const authJudge& auth) {
    uint8_t hb[2];
    auto hr = co_await net::ReadFull(conn, hb);
    if (hr.err) {
        (void)conn.Close();
        co_return BodyErr(hr.err);
    }
    // Both versions' Connect has the type 0x01.
    if (Error err = CheckType(hb[1], 0x01, name)) {
        (void)conn.Close();
        co_return err;
    }
    auto addr = co_await ReadStreamAddress(conn, noneHasNoPort);
    if (!addr) {
        (void)conn.Close();
        co_return addr.Err();
    }
    co_await auth.Wait();
    if (!auth.Ok()) {
        (void)conn.Close();
        co_return ErrNotAuthenticated;
    }
    co_return addr;
}

runtime::Task<Error> WriteUniStream(const quic::ConnectionPtr& conn, std::span<const uint8_t> command) {
    auto s = co_await conn->OpenUniStream();
    if (!s) co_return s.Err();
    Error err = (co_await (*s)->Write(command)).err;
    (void)(*s)->Close();
    co_return err;
}

}  // namespace core::tuic_types
