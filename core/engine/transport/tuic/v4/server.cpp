/*
 * Serves one QUIC connection per handler: it checks the token, relays TCP streams and passes UDP
 * packets to the inbound. Unidirectional streams bring Authenticate, Packet, Dissociate and
 * Heartbeat, datagrams bring Packets, and a bidirectional stream brings a Connect. Packets wait on
 * the shared auth_ before they are relayed, so they may overtake the Authenticate. For TCP the
 * inbound's handler works on a responseFirstConn, whose write side opens once the Response has
 * been dealt with. For UDP each association has one Dissociated flag, shared with the packets
 * already handed out, so a Dissociate reaches them too.
 */
#include "core/engine/transport/tuic/v4/server.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/engine/common/runtime/event.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/tuic/types/server_parts.h"
#include "core/engine/transport/tuic/v4/client.h"
#include "core/engine/transport/tuic/v4/protocol.h"

namespace core::tuic_v4 {

using runtime::Task;

namespace {

// One received packet handed to the inbound; answers go back on the association it came by.
class serverUDPPacket final : public tuic_types::serverUDPPacket {
  public:
    // The base class takes DATA out of the packet first; ASSOC_ID is a plain number and can still
    // be read afterwards.
    serverUDPPacket(quic::ConnectionPtr conn, Packet packet, tuic_types::UdpRelayMode mode, size_t maxSize,
                    tuic_types::Dissociated dissociated, const utils::UUID& connId)
        : tuic_types::serverUDPPacket(std::move(conn), std::move(packet.DATA), std::move(dissociated), connId,
                                      packet.ASSOC_ID),
          assocId_(packet.ASSOC_ID),
          mode_(mode),
          maxSize_(maxSize) {}

    // addr is taken by value, so the address outlives the suspended send; the bytes of b remain
    // the caller's to keep.
    Task<net::IoResult> WriteBack(std::span<const uint8_t> b, net::AddrPtr addr) override {
        if (Error err = writeBackRefusal(b.size(), maxSize_, mode_ != tuic_types::QUIC, addr))
            co_return net::IoResult{0, err};
        // Answers travel in the relay mode in which the packet arrived.
        co_return co_await WritePacket(conn_, assocId_, mode_, maxSize_, b, *addr);
    }

  private:
    uint32_t assocId_;
    tuic_types::UdpRelayMode mode_;
    size_t maxSize_;
};

// Token comparison that takes the same time wherever the bytes differ.
bool sameToken(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
    uint8_t diff = 0;
    // A differing bit stays set in diff: 0x0f against 0x0e leaves 0x01, which no later byte can
    // clear.
    for (size_t i = 0; i < a.size(); i++) diff |= a[i] ^ b[i];
    return diff == 0;
}

// The stream as the TCP handler sees it until the Response has gone out: the handler's relay may
// write (or half-close) as soon as its dial succeeded, but the client reads the Response first, so
// writes wait for it and a half-close is done after it.
class responseFirstConn final : public net::Conn {
  public:
    explicit responseFirstConn(net::ConnPtr stream) : stream_(std::move(stream)) {}

    // Reads are not held back, so the handler can take the client's early data before the Response
    // is out.
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return stream_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        // Once the Response is done, the stream's own task is returned and writes cost no extra
        // coroutine.
        if (responded_.Fired()) return stream_->Write(p);
        return writeAfterResponse(p);
    }
    Error Close() override { return stream_->Close(); }
    Error CloseWrite() override {
        {
            // The flag is tested and the request recorded under one lock with Responded. Either
            // this call sees open_ and closes the stream itself, or Responded finds the pending
            // mark; a half-close cannot fall between the two. The close itself runs outside the
            // lock.
            std::lock_guard g(mu_);
            if (!open_) {
                closeWritePending_ = true;
                return Error{};
            }
        }
        return stream_->CloseWrite();
    }
    net::AddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return stream_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return stream_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return stream_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return stream_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return stream_; }
    // Reads pass through unchanged, so a relay may read from Upstream directly. Writes have to
    // keep coming through here because of the gate.
    bool ReaderReplaceable() const override { return true; }
    Task<Error> WaitReadable() override { return stream_->WaitReadable(); }
    net::IoResult TryRead(std::span<uint8_t> p) override { return stream_->TryRead(p); }

    // After the Response was written (or failed to be): held writes go on, and a held half-close
    // is done.
    void Responded() {
        bool closeWrite;
        {
            std::lock_guard g(mu_);
            open_ = true;
            // Copied under the lock so that the stream is called without holding it.
            closeWrite = closeWritePending_;
        }
        responded_.Fire();
        if (closeWrite) (void)stream_->CloseWrite();
    }

  private:
    // p is a view that stays in use across the wait, so the caller's bytes must live until the
    // task ends.
    Task<net::IoResult> writeAfterResponse(std::span<const uint8_t> p) {
        (void)co_await responded_.Wait();
        co_return co_await stream_->Write(p);
    }

    net::ConnPtr stream_;
    runtime::Event responded_;
    std::mutex mu_;  // guards the two flags
    bool open_ = false, closeWritePending_ = false;
};

class serverHandler final : public tuic_types::ServerHandler {
  public:
    serverHandler(const ServerOption& option, quic::ConnectionPtr conn, utils::UUID connId)
        : option_(option), conn_(conn), connId_(connId), auth_(std::move(conn)) {}

    bool AuthOk() const override { return auth_.Ok(); }
    void HandleTimeout() override { auth_.Timeout(); }

    Task<Error> HandleUniStream(std::span<const uint8_t> content) override {
        ByteReader r(content);
        auto head = ReadCommandHead(r);
        if (!head) co_return head.Err();
        switch (head->TYPE) {
            case AuthenticateType: {
                auto a = ReadAuthenticateWithHead(*head, r);
                if (!a) co_return a.Err();
                bool ok = false;
                // There is no early exit on a match, so the number of comparisons does not depend
                // on which token fits. An empty token list leaves ok false.
                for (const auto& t : option_.Tokens) ok |= sameToken(t, a->TKN);
                // A wrong token is no error of the stream; the verdict goes to auth_, where
                // waiting packets pick it up.
                auth_.Judge(ok);
                co_return Error{};
            }
            case PacketType: {
                auto p = ReadPacketWithHead(*head, r);
                if (!p) co_return p.Err();
                co_return co_await parsePacket(std::move(*p), tuic_types::QUIC);
            }
            case DissociateType: {
                auto d = ReadDissociateWithHead(*head, r);
                if (!d) co_return d.Err();
                std::lock_guard g(mu_);
                auto it = assocs_.find(d->ASSOC_ID);
                // The flag is set before the entry goes, since packets already handed out hold the
                // same flag. An unknown id is ignored, and a later Packet with this id starts a
                // new association with a fresh flag.
                if (it != assocs_.end()) {
                    *it->second = true;
                    assocs_.erase(it);
                }
                co_return Error{};
            }
            case HeartbeatType:
                co_return ReadHeartbeatWithHead(*head, r);
            // Types that do not belong on a unidirectional stream, Connect among them, are ignored
            // without an error.
            default:
                co_return Error{};
        }
    }

    Task<Error> HandleMessage(std::span<const uint8_t> datagram) override {
        ByteReader r(datagram);
        // Copies the payload into p, so the datagram's bytes are no longer needed while
        // parsePacket waits. Any other command fails the type check.
        auto p = ReadPacket(r);
        if (!p) co_return p.Err();
        co_return co_await parsePacket(std::move(*p), tuic_types::NATIVE);
    }

    Task<Error> HandleStream(net::BufferedConnPtr conn) override {
        auto addr = co_await tuic_types::ReadConnectStream(*conn, false, CommandTypeString, auth_);
        if (!addr) co_return addr.Err();
        auto sa = addr->SocksAddr();
        // The handler answers once the target is reached (or not): its result is the Response.
        auto gated = std::make_shared<responseFirstConn>(conn);
        // Returns once the dial is decided; by then the handler's relay may already be running on
        // gated.
        Error err = co_await option_.HandleTcpFn(gated, socks5::Addr(sa), {});
        std::vector<uint8_t> resp;
        (err ? NewResponseFailed() : NewResponseSucceed()).WriteTo(resp);
        // Written to conn directly. Through gated it would wait for Responded, which is called
        // after this write, and neither would ever finish.
        net::IoResult w = co_await conn->Write(resp);
        // Called after a failure as well, because writes held by the gate would otherwise wait
        // forever.
        gated->Responded();
        // Closing comes after the write, so a failed dial is still answered before the stream goes
        // away.
        if (err || w.err) (void)conn->Close();
        // The handler's error takes precedence over one from writing the Response.
        co_return err ? err : w.err;
    }

  private:
    // Takes the packet by value: the coroutine may sleep on authentication long after the caller's
    // bytes are gone.
    Task<Error> parsePacket(Packet packet, tuic_types::UdpRelayMode mode) {
        co_await auth_.Wait();
        // Packets of a connection that did not authenticate are dropped without an error.
        if (!auth_.Ok()) co_return Error{};
        tuic_types::Dissociated dissociated;
        {
            std::lock_guard g(mu_);
            auto it = assocs_.find(packet.ASSOC_ID);
            if (it == assocs_.end()) {
                // The cap applies to new ids; known associations keep working when the table is
                // full, and a packet for one more is dropped.
                if (assocs_.size() >= kMaxAssociations) co_return Error{};
                it = assocs_.emplace(packet.ASSOC_ID, std::make_shared<std::atomic<bool>>(false)).first;
            }
            // Shares the flag, not its value, so the association can end while the packet is still
            // in use.
            dissociated = it->second;
        }
        // Read after the lock is released, so a Dissociate that came in meanwhile still stops the
        // packet.
        if (*dissociated) co_return Error{};
        // Must come before the packet is moved into pkt, which would take the address with it.
        auto sa = packet.ADDR.SocksAddr();
        auto pkt = std::make_shared<serverUDPPacket>(conn_, std::move(packet), mode,
                                                     size_t(std::max(option_.MaxUdpRelayPacketSize, 0)),
                                                     std::move(dissociated), connId_);
        co_return co_await option_.HandleUdpFn(socks5::Addr(sa), std::move(pkt), {});
    }

    // A copy, so the tokens and callbacks stay valid for as long as the handler lives.
    ServerOption option_;
    quic::ConnectionPtr conn_;
    utils::UUID connId_;
    tuic_types::authJudge auth_;
    std::mutex mu_;  // guards assocs_
    // Entries are added by the first Packet of an id and removed by its Dissociate; the rest stay
    // until the handler is destroyed.
    std::unordered_map<uint32_t, tuic_types::Dissociated> assocs_;
};

}  // namespace

std::shared_ptr<tuic_types::ServerHandler> NewServerHandler(const ServerOption& option,
                                                            quic::ConnectionPtr conn, utils::UUID connId) {
    return std::make_shared<serverHandler>(option, std::move(conn), connId);
}

}  // namespace core::tuic_v4
