#pragma once

// What both ends of a ShadowQuic connection share: the packet ids this side sends with, the ids the
// peer announced (packets that come before their announcement wait, a few per id), and UDP
// associations, each a bidirectional control stream whose packets travel as datagrams or on one
// unidirectional stream per address.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/engine/common/quic/quic.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/event.h"
#include "core/engine/transport/shadowquic/protocol.h"
#include "core/engine/transport/tuic/types/client.h"

namespace core::shadowquic {

extern const Error ErrTooManyUDPContexts;  // "shadowquic: too many udp contexts"

constexpr size_t MaxEarlyPackets = 32;
// What one connection holds for ids the peer has not announced: the slots, and their bytes.
constexpr size_t MaxUnannouncedIDs = 1024;
constexpr size_t MaxEarlyBytes = 1 << 20;

class association;

class connState : public std::enable_shared_from_this<connState> {
  public:
    // Starts the datagram reader and the unidirectional-stream acceptor.
    static std::shared_ptr<connState> New(quic::ConnectionPtr conn);
    const quic::ConnectionPtr& Conn() const { return conn_; }
    bool Alive() const { return !conn_->CloseError() && !ended_.load(); }
    Error closeWithError(uint64_t code, std::string reason);

    Result<uint16_t> allocSendID();
    void releaseSendIDs(const std::vector<uint16_t>& ids);
    // The peer announced id for addr on a: later packets with it go to a, and what waited goes now.
    void storeRecv(uint16_t id, const std::shared_ptr<association>& a, socks5::Addr addr);
    void feedDatagram(uint16_t id, std::span<const uint8_t> payload);
    // Forgets the ids a announced, where they still point at a.
    void forgetRecv(const std::vector<uint16_t>& ids, const association* a);
    void track(const std::shared_ptr<association>& a);
    // The bytes of early packets held now (for tests).
    size_t earlyBytes();

  private:
    explicit connState(quic::ConnectionPtr conn) : conn_(std::move(conn)) {}
    static Task<void> readDatagrams(std::shared_ptr<connState> self);
    static Task<void> acceptUniStreams(std::shared_ptr<connState> self);
    static Task<void> readUniStream(std::shared_ptr<connState> self, quic::StreamPtr s);
    void ended();

    struct slot {
        std::weak_ptr<association> target;
        socks5::Addr addr;
        bool announced = false;
        std::vector<std::vector<uint8_t>> pending;
        std::shared_ptr<runtime::Event> ready;  // fired at the first announcement
    };
    // The slot of id, made when there is room for one more unannounced id; null otherwise.
    slot* slotFor(uint16_t id);

    quic::ConnectionPtr conn_;
    runtime::ContextPtr ctx_;  // ends with the connection
    runtime::CancelFunc cancel_;
    std::atomic<bool> ended_{false};
    std::mutex mu_;  // guards the fields below
    uint16_t nextID_ = 0;
    std::set<uint16_t> activeSend_;
    std::unordered_map<uint16_t, slot> recv_;
    size_t unannounced_ = 0;  // slots of recv_ not announced yet
    size_t earlyBytes_ = 0;   // payload bytes in their pending lists
    std::vector<std::weak_ptr<association>> assocs_;
};
using connStatePtr = std::shared_ptr<connState>;

// One UDP association. A sink, when given, takes every received packet (the server's tunnel);
// otherwise they queue for ReadFrom.
class association final : public tuic_types::assocBase, public std::enable_shared_from_this<association> {
  public:
    using Sink = std::function<void(const std::shared_ptr<association>&, socks5::Addr dst, std::vector<uint8_t> data)>;
    // Starts the control reader.
    static std::shared_ptr<association> New(connStatePtr parent, quic::StreamPtr control, bool streamMode,
                                            Sink sink = nullptr);
    ~association() override;
    Task<net::IoResult> WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) override;
    Task<net::IoResult> WriteToAddr(std::span<const uint8_t> p, const socks5::Addr& addr);
    Error Close() override;
    net::AddrPtr LocalAddr() const override { return parent_->Conn()->LocalAddr(); }
    void deliver(const socks5::Addr& addr, std::vector<uint8_t> data);
    const connStatePtr& Parent() const { return parent_; }

  private:
    association(connStatePtr parent, quic::StreamPtr control, bool streamMode, Sink sink)
        : parent_(std::move(parent)), control_(std::move(control)), streamMode_(streamMode), sink_(std::move(sink)) {}
    static Task<void> readControl(std::shared_ptr<association> self);

    connStatePtr parent_;
    quic::StreamPtr control_;
    bool streamMode_;
    Sink sink_;
    runtime::AsyncMutex writeMu_;  // serialises the writes; guards buf_
    std::vector<uint8_t> buf_;
    std::mutex mu_;  // guards the maps and closedHere_; never held across I/O
    std::map<std::vector<uint8_t>, uint16_t> sendIDs_;
    std::map<std::vector<uint8_t>, quic::StreamPtr> uniStreams_;
    std::vector<uint16_t> recvIDs_;
    bool closedHere_ = false;
};
using associationPtr = std::shared_ptr<association>;

}  // namespace core::shadowquic
