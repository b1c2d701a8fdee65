#pragma once

// The core's own OpenVPN client session: packet links over UDP and TCP, the packet multiplexer,
// the reliable control channel and the TLS session over it, key method 2, the push reply, the
// data path with key switching, and the watcher that answers the server's rekeys.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/async_mutex.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/transport/openvpn/config.h"
#include "core/engine/transport/openvpn/data.h"
#include "core/engine/transport/openvpn/packet.h"
#include "core/engine/transport/openvpn/push.h"
#include "core/engine/transport/openvpn/wrap.h"

namespace core::stdtls {
class Conn;
}
namespace core::runtime {
class Event;
}

namespace core::openvpn {

using runtime::ContextPtr;
using runtime::Task;
using SteadyTime = std::chrono::steady_clock::time_point;

// One whole OpenVPN packet at a time.
class PacketIO {
  public:
    virtual ~PacketIO() = default;
    virtual Error Close() = 0;
    virtual net::AddrPtr LocalAddr() const = 0;
    virtual Task<Result<Packet>> ReadPacket(ContextPtr ctx) = 0;
    virtual net::AddrPtr RemoteAddr() const = 0;
    virtual Task<Error> WritePacket(ContextPtr ctx, ByteView packet) = 0;
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// Each packet behind a 2-byte big-endian length.
PacketIOPtr NewTCPPacketIO(net::ConnPtr conn);
// One packet per datagram of a connected socket.
PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn);
// The 2-byte length framing on its own: the packet of a frame, or the frame's error.
Result<size_t> ParseTCPFrameLength(ByteView header);

// A bounded queue of packets between the multiplexer's reader and one consumer: a fixed ring.
class PacketQueue {
  public:
    explicit PacketQueue(size_t capacity) : ring_(capacity) {}
    // Waits while full; false once closed or when ctx ends.
    Task<bool> Push(ContextPtr ctx, Packet packet);
    Task<Result<Packet>> Pop(ContextPtr ctx);
    void Close();

  private:
    std::mutex mu_;  // guards the fields below
    std::vector<Packet> ring_;
    size_t head_ = 0, count_ = 0;
    bool closed_ = false;
    // Fired and replaced when an item is pushed (taken) while the consumer (producer) waits, or when
    // the queue closes: a busy queue makes no new signal per packet.
    runtime::Signal wake_, room_;
    bool popWaits_ = false, pushWaits_ = false;
};

// Sorts the link's packets into a control queue and a data queue.
class PacketMux final : public PacketIO {
  public:
    PacketMux(PacketIOPtr io, size_t controlQueue, size_t dataQueue);
    Task<void> Run(ContextPtr ctx);
    Task<Result<Packet>> ReadPacket(ContextPtr ctx) override;
    Task<Result<Packet>> ReadDataPacket(ContextPtr ctx);
    Task<Error> WritePacket(ContextPtr ctx, ByteView packet) override;
    net::AddrPtr LocalAddr() const override { return io_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return io_->RemoteAddr(); }
    Error Close() override;

  private:
    PacketIOPtr io_;
    PacketQueue control_, data_;
    std::atomic<bool> closed_{false};
};
using PacketMuxPtr = std::shared_ptr<PacketMux>;

// The replay window of wrapped control packets: 64 ids per server time stamp; entries expire
// after 15 s.
struct replayState {
    uint32_t time = 0;
    uint32_t highID = 0;
    int64_t slots[64] = {};
    bool seen = false;
    void reap(int64_t now);
    Error check(uint32_t id, uint32_t t, int64_t now);
};

class ControlChannel {
  public:
    ControlChannel(PacketMuxPtr io, ControlCryptorPtr crypt, SessionID local, bool udp);

    const SessionID& LocalSessionID() const { return local_; }
    std::optional<SessionID> RemoteSessionID() const;
    uint8_t KeyID() const;
    // Moves to another key id. The key left becomes the previous key: until the next switch its
    // messages (a token the server renewed just before its soft reset) are still delivered with
    // their key id, by waitForSoftReset or by TakePreviousKeyMessages, but never acknowledged.
    void AdoptKeyID(uint8_t keyID);
    uint8_t RotateKeyID();
    void QueueAck(uint32_t id);
    void MarkReceived(uint32_t id);
    size_t PendingMessages() const;

    Task<Result<uint32_t>> Send(ContextPtr ctx, Opcode op, ByteView payload);
    Task<Error> SendReset(ContextPtr ctx);
    Task<Error> SendAck(ContextPtr ctx);
    Task<Error> RetransmitPending(ContextPtr ctx);
    Task<Result<ControlPacket>> Read(ContextPtr ctx);
    // The next soft reset for the next key id, or a packet of the current key (pushed messages).
    Task<Result<ControlPacket>> waitForSoftReset(ContextPtr ctx);
    // Without waiting: the in-order packets already buffered.
    std::vector<ControlPacket> ReadAll();
    // Without waiting: the previous key's messages that reads of the current key came across.
    std::vector<ControlPacket> TakePreviousKeyMessages();

    Error checkReplayLocked(uint32_t id, uint32_t t);
    std::function<int64_t()> replayClock;  // Unix nanoseconds
    std::function<uint32_t()> clock;       // Unix seconds

  private:
    struct Received {
        ControlPacket packet;
        std::chrono::steady_clock::time_point at;
    };
    Task<Result<ControlPacket>> read(ContextPtr ctx, bool softResetMode);
    Task<Error> writeControlPacket(ContextPtr ctx, const ControlPacket& p);
    // A packet of the previous key: a message in order is delivered, or parked for
    // TakePreviousKeyMessages outside softResetMode.
    void takePreviousKeyLocked(ControlPacket& p, bool softResetMode, std::optional<ControlPacket>& deliver);
    std::vector<uint32_t> takeAcksLocked(size_t max);
    void applyAcksLocked(const ControlPacket& p);

    PacketMuxPtr io_;
    ControlCryptorPtr crypt_;
    const SessionID local_;
    const bool transientWriteIsLoss_;

    mutable std::mutex mu_;  // guards every field below
    uint8_t keyID_ = 0;
    std::optional<SessionID> remote_;
    uint32_t sendPacketID_ = 0;
    uint32_t sendPacketTime_ = 0;
    uint32_t sendMessage_ = 0;
    uint32_t recvMessage_ = 0;
    std::vector<uint32_t> ackPending_;
    std::vector<uint32_t> lruAcks_;
    std::map<uint32_t, ControlPacket> pending_;
    std::map<uint32_t, ControlPacket> recvPending_;
    std::optional<ControlPacket> pendingSoftReset_;
    // The previous key's receive side.
    std::optional<uint8_t> prevKeyID_;
    uint32_t prevRecvMessage_ = 0;
    std::vector<ControlPacket> prevParked_;
    replayState recReplay_;
};

class ControlConn;

// When sending moves from the previous key to the newest after a rekey: once the server sends
// under the newest, 60 s after the rekey began, or once the previous key's retirement passed.
struct OutboundSwitch {
    bool newestIsSendKey = true;
    bool peerActive = false;     // the server has sent under the newest key
    SteadyTime outboundStart{};  // when the send key was chosen, or when the soft reset arrived
    bool sendKeyRetiring = false;
    SteadyTime retiringExpiry{};  // zero without a retiring key
};
bool shouldSwitchOutbound(const OutboundSwitch& s, SteadyTime now);

class Client : public std::enable_shared_from_this<Client> {
  public:
    ~Client();
    Task<Result<PushReply>> Handshake(ContextPtr ctx);
    void Close();

    // The data path: one IP packet each way, and the keep-alive ping.
    Task<Error> WriteIPPacket(ContextPtr ctx, ByteView packet);
    Task<Result<Packet>> ReadIPPacket(ContextPtr ctx);
    Task<Error> WritePing(ContextPtr ctx);
    std::chrono::nanoseconds SinceSend() const;
    std::chrono::nanoseconds SinceReceive() const;
    // The error that stopped the control watcher, or nil.
    Error LastRekeyError() const;
    // The key id the data channel sends with.
    uint8_t DataKeyID() const;
    // The key id of the newest key.
    uint8_t NewestKeyID() const;
    PushReply Push() const;
    // The verdict's deadline from the server's AUTH_PENDING notice in the key exchange under way;
    // none before a notice came.
    std::optional<SteadyTime> AuthPendingDeadline() const;

  private:
    friend Result<std::shared_ptr<Client>> NewClient(const ClientConfig* cfg, PacketIOPtr io);
    Client();
    Task<Error> waitServerReset(ContextPtr ctx);
    std::function<void()> retransmitControl(ContextPtr ctx, std::function<void(Error)> fail);
    Task<void> retransmitLoop(ContextPtr ctx, std::function<void(Error)> fail);
    Result<std::shared_ptr<const void>> tlsConfig();
    // A new TLS session over the control channel; bound, when set, limits its handshake. The
    // session it replaces stays readable for the previous key's messages.
    Task<Error> startTLSEpoch(ContextPtr ctx, std::optional<SteadyTime> bound = std::nullopt);
    Task<Result<PushReply>> doKeyExchange(ContextPtr ctx, bool rekey);
    Task<Result<KeyMethod2Record>> readServerKeyMethod(ContextPtr ctx);
    // The first handshake's push reply, its continued parts and AUTH_PENDING notices merged.
    Task<Result<PushReply>> readPushReply(ContextPtr ctx);
    // Pushed messages during and between rekeys: what is buffered, then short read windows.
    Task<Error> consumeRekeyPush();
    Task<Error> consumeRekeyPushInner();
    struct TokenRead {
        std::optional<PushReply> reply;
        Error err;
    };
    Task<TokenRead> readTokenPushReply(SteadyTime continuation, SteadyTime established, SteadyTime rekeyWait);
    // The payloads the control channel holds in order, handed to the TLS session.
    void consumeQueuedControl();
    // A message of the previous key, read through that key's TLS session: a renewed token is taken,
    // an authentication failure or termination is the error.
    Task<Error> consumePreviousKeyMessage(ByteView payload);
    // What the previous key brought that reads of the current one came across.
    Task<Error> consumePreviousKeyMessages();
    // The push state after an update: the token in it becomes the credentials.
    void adoptPush(PushReply next);
    void clearControlOperationDeadline();
    // Bounds the TLS session's reads by an AUTH_PENDING deadline for the current key.
    void applyAuthPendingTimeout(PushReply& r);
    std::optional<SteadyTime> effectiveControlDeadline(std::optional<SteadyTime> d) const;
    SteadyTime rekeyWaitDeadline(SteadyTime now) const;
    // When ctx ends, the TLS session's blocked read or write fails at once.
    runtime::CancelRegistration interruptTLSOnDone(const ContextPtr& ctx);
    std::shared_ptr<stdtls::Conn> currentTLS() const;
    Task<void> watchControl();
    Task<Error> renegotiate(ControlPacket softReset);
    void failControl(Error err);
    void installData(std::unique_ptr<DataChannel> dc);
    // The key to send with, switched by the rule above; waits while an overdue rekey has no key.
    Task<Result<DataChannelPtr>> sendKey(ContextPtr ctx);
    bool switchDueLocked(SteadyTime now) const;
    // At a soft reset: the previous key's retirement and the start of the switch clock.
    void stageRetiringWindow(SteadyTime deadline);
    void touchSend();
    void touchReceive();

    const ClientConfig* config_ = nullptr;
    PacketMuxPtr mux_;
    std::unique_ptr<ControlChannel> control_;
    std::shared_ptr<ControlConn> controlConn_;
    mutable std::mutex tlsMu_;               // guards tlsConn_ for Close and the interrupts
    std::shared_ptr<stdtls::Conn> tlsConn_;  // replaced at each rekey by the handshake or watcher
    std::shared_ptr<const void> tls_;        // the compiled TLS settings
    // The previous key's session, kept after a rekey (the watcher's alone).
    std::shared_ptr<ControlConn> prevControlConn_;
    std::shared_ptr<stdtls::Conn> prevTLS_;
    Bytes prevLeftoverTLS_;
    runtime::Loop* home_ = nullptr;
    ContextPtr runCtx_;
    runtime::CancelFunc cancel_;
    std::string authUser_, authPass_;
    Bytes leftoverTLS_;  // TLS bytes read past the last message
    std::string negotiatedCipher_;
    std::chrono::nanoseconds transitionWindow_{std::chrono::seconds(3600)};
    // The handshake's or watcher's (one at a time):
    SteadyTime controlEstablishedAt_{};  // the last key exchange; AUTH_PENDING deadlines count from it
    std::optional<PushReply> pushPending_;
    bool pushContinuationPending_ = false;

    runtime::AsyncMutex writeMu_;  // one data packet at a time: packet ids leave in order

    mutable std::mutex dataLock_;  // guards the fields below
    DataChannelPtr data_;          // the newest key
    DataChannelPtr outboundKey_;   // the key sent with; during a rekey still the previous one
    SteadyTime outboundStart_{};
    DataChannelPtr retiring_;  // the previous key, still accepted until retiringExpiry_
    SteadyTime retiringExpiry_{};
    SteadyTime pendingRetiringExpiry_{};  // while a rekey runs: when the new key is due
    SteadyTime pendingOutboundStart_{};   // the soft reset's arrival
    runtime::Signal dataChanged_;         // fired and replaced at each install
    PushReply push_;
    Error lastRekeyErr_;
    // An AUTH_PENDING deadline and the key id it belongs to.
    std::optional<std::pair<uint8_t, SteadyTime>> authDeadline_;

    std::atomic<int64_t> lastSendNano_{0}, lastReceiveNano_{0};
    std::shared_ptr<runtime::Event> watcherDone_;
};
using ClientPtr = std::shared_ptr<Client>;

Result<ClientPtr> NewClient(const ClientConfig* cfg, PacketIOPtr io);
// The clients of this process not destroyed yet: one whose owner is gone and that a task still
// holds shows here.
size_t LiveClients();

}  // namespace core::openvpn
