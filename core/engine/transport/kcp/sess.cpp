#include "core/engine/transport/kcp/sess.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/net/rawconn.h"
#include "core/engine/common/runtime/signal.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/runtime/waker.h"
#include "core/engine/transport/kcp/endian.h"
#include "core/engine/transport/kcp/fec.h"
#include "core/engine/transport/kcp/kcp.h"
#include "core/engine/transport/kcp/sender.h"

namespace core::kcp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using detail::Le16;
using detail::Le32;

namespace {

constexpr size_t kMtuLimit = 1500;
constexpr size_t kAcceptBacklog = 128;
constexpr size_t kReadBatch = 16;

uint32_t CurrentMs() {
    static const Clock::time_point ref = Clock::now();
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ref).count());
}

using runtime::Waker;

std::optional<netip::AddrPort> AddrPortOf(const net::AddrPtr& a) {
    if (!a) return std::nullopt;
    return a->AddrPort();
}

// Opens a packet in place: false when it does not check; else data is left holding what follows
// the cipher header.
bool OpenPacket(BlockCrypt* block, std::span<uint8_t>& data) { return !block || block->Open(data); }

Error SetSockopt(net::PacketConn& conn, int level, int opt, int value) {
    auto* raw = dynamic_cast<net::RawConn*>(&conn);
    if (!raw) return net::ErrUnsupported;
    Error inner;
    Error err = raw->Control([&](net::RawSocket fd) { inner = net::SetsockoptInt(fd, level, opt, value); });
    return err ? err : inner;
}

Error SetTos(net::PacketConn& conn, int dscp) {
    Error err = SetSockopt(conn, IPPROTO_IP, IP_TOS, dscp << 2);
    Error err6 = SetSockopt(conn, IPPROTO_IPV6, IPV6_TCLASS, dscp << 2);
    return err && err6 ? err : Error();
}

class ListenerImpl;

class Session final : public UDPSession, public std::enable_shared_from_this<Session> {
  public:
    Session(uint32_t conv, int dataShards, int parityShards, BlockCryptPtr block, DatagramSenderPtr sender,
            net::PacketConnPtr conn, net::AddrPtr local, net::AddrPtr remote,
            std::weak_ptr<ListenerImpl> listener)
        : home_(runtime::CurrentLoop()),
          ex_(runtime::LoopExecutor(*home_)),
          kcp_(conv, [this](std::span<uint8_t> p) { Output(p); }),
          block_(std::move(block)),
          sender_(std::move(sender)),
          conn_(std::move(conn)),
          local_(std::move(local)),
          remote_(std::move(remote)),
          remoteAp_(AddrPortOf(remote_).value_or(netip::AddrPort())),
          listener_(std::move(listener)),
          readWaker_(ex_),
          writeWaker_(ex_),
          updateTimer_(ex_),
          readDone_(*home_) {
        if (block_) headerSize_ += block_->HeaderSize();
        if (dataShards > 0 && parityShards > 0) {
            fecEncoder_ = FecEncoder::New(dataShards, parityShards, headerSize_);
            fecDecoder_ = FecDecoder::New(dataShards, parityShards);
            if (fecEncoder_) headerSize_ += kFecHeaderSizePlus2;
        }
        kcp_.ReserveBytes(int(headerSize_));
    }

    void Start(bool client) {
        runtime::Spawn(ex_, UpdateLoop(shared_from_this()));
        if (client) {
            runtime::Spawn(ex_, ReadLoop(shared_from_this()));
        } else {
            readDone_.Fire();
        }
    }

    // ---- net::Conn
    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        if (runtime::OnLoop(*home_)) co_return co_await ReadHome(p);
        co_return co_await asio::co_spawn(ex_, ReadHome(p), asio::use_awaitable);
    }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (runtime::OnLoop(*home_)) co_return co_await WriteHome(p);
        co_return co_await asio::co_spawn(ex_, WriteHome(p), asio::use_awaitable);
    }
    Error Close() override;
    net::AddrPtr LocalAddr() const override { return local_; }
    net::AddrPtr RemoteAddr() const override { return remote_; }
    Error SetReadDeadline(net::Deadline t) override {
        OnHome([self = shared_from_this(), t] {
            self->readDeadline_ = t;
            self->readWaker_.Wake();
        });
        return Error();
    }
    Error SetWriteDeadline(net::Deadline t) override {
        OnHome([self = shared_from_this(), t] {
            self->writeDeadline_ = t;
            self->writeWaker_.Wake();
        });
        return Error();
    }
    runtime::Loop* Home() const override { return home_; }

    // ---- settings
    void SetStreamMode(bool on) override { kcp_.SetStreamMode(on); }
    void SetWriteDelay(bool on) override { writeDelay_ = on; }
    void SetNoDelay(int nodelay, int interval, int resend, int nc) override {
        kcp_.NoDelay(nodelay, interval, resend, nc);
    }
    void SetWindowSize(int sndwnd, int rcvwnd) override { kcp_.WndSize(sndwnd, rcvwnd); }
    bool SetMtu(int mtu) override {
        if (mtu > int(kMtuLimit)) return false;
        return kcp_.SetMtu(mtu);
    }
    void SetACKNoDelay(bool on) override { ackNoDelay_ = on; }
    void SetRateLimit(uint32_t bytesPerSecond) override { rateLimit_ = bytesPerSecond; }
    Error SetDSCP(int dscp) override {
        if (!conn_) return net::ErrUnsupported;
        return SetTos(*conn_, dscp);
    }
    Error SetReadBuffer(int bytes) override {
        if (!conn_) return net::ErrUnsupported;
        return SetSockopt(*conn_, SOL_SOCKET, SO_RCVBUF, bytes);
    }
    Error SetWriteBuffer(int bytes) override {
        if (!conn_) return net::ErrUnsupported;
        return SetSockopt(*conn_, SOL_SOCKET, SO_SNDBUF, bytes);
    }
    uint32_t GetConv() const override { return kcp_.Conv(); }
    Task<void> Wait() override {
        co_await readDone_.Wait();
        if (conn_) co_await sender_->Done().Wait();
    }

    // ---- input, on the home loop
    // A packet of this session's peer, cipher still on.
    void PacketInput(std::span<uint8_t> data) {
        if (!OpenPacket(block_.get(), data)) return;
        if (data.size() >= IKCP_OVERHEAD) KcpInput(data);
    }
    // A packet with its cipher header checked and taken off.
    void KcpInput(std::span<const uint8_t> data) {
        if (closed_) return;
        const uint32_t now = CurrentMs();
        uint16_t flag = Le16(data.data() + 4);
        if (flag == kTypeData || flag == kTypeParity) {
            // KCP commands and fragment counts never make these two values, so the type is plain.
            if (data.size() < kFecHeaderSizePlus2) return;
            if (fecDecoder_) {
                fecDecoder_->Decode(data, now, [&](std::span<const uint8_t> r) {
                    uint16_t sz = Le16(r.data());
                    if (sz >= 2 && sz <= r.size()) kcp_.Input(r.subspan(2, sz - 2), false, ackNoDelay_, now);
                });
            }
            if (flag == kTypeData) kcp_.Input(data.subspan(kFecHeaderSizePlus2), true, ackNoDelay_, now);
        } else {
            kcp_.Input(data, true, ackNoDelay_, now);
        }
        AfterIo();
    }
    bool Closed() const { return closed_; }
    void Terminate() { DoClose(false); }

  private:
    void OnHome(std::function<void()> fn) {
        if (runtime::OnLoop(*home_)) {
            fn();
        } else {
            asio::post(ex_, std::move(fn));
        }
    }

    bool CanWrite() const {
        size_t waitsnd = kcp_.WaitSnd();
        return waitsnd < kcp_.SndWnd() && waitsnd < kcp_.RmtWnd();
    }

    void AfterIo() {
        if (kcp_.Readable() > 0) readWaker_.Wake();
        if (CanWrite()) writeWaker_.Wake();
        sender_->Kick();
    }

    // KCP's finished packet: FEC header, then the cipher; the parity packets of a full group follow.
    void Output(std::span<uint8_t> p) {
        if (fecEncoder_) {
            std::span<std::vector<uint8_t>> parity = fecEncoder_->Encode(p);
            Seal(p);
            sender_->Push(p, remoteAp_);
            for (std::vector<uint8_t>& par : parity) {
                Seal(par);
                sender_->Push(par, remoteAp_);
            }
            return;
        }
        Seal(p);
        sender_->Push(p, remoteAp_);
    }
    void Seal(std::span<uint8_t> p) {
        if (block_) block_->Seal(p);
    }

    Task<net::IoResult> ReadHome(std::span<uint8_t> p) {
        auto self = shared_from_this();
        for (;;) {
            if (closed_) co_return net::IoResult{0, net::ErrClosed};
            if (kcp_.Readable() > 0 && !p.empty()) {
                size_t n = kcp_.Recv(p);
                co_return net::IoResult{n, Error()};
            }
            if (readErr_) co_return net::IoResult{0, readErr_};
            if (p.empty()) co_return net::IoResult{};
            const bool woke = co_await readWaker_.Wait(readDeadline_);
            if (!woke) co_return net::IoResult{0, net::ErrDeadlineExceeded};
        }
    }

    Task<net::IoResult> WriteHome(std::span<const uint8_t> p) {
        auto self = shared_from_this();
        size_t total = p.size();
        for (;;) {
            if (closed_) co_return net::IoResult{0, net::ErrClosed};
            if (CanWrite()) {
                while (!p.empty()) {
                    size_t n = std::min<size_t>(p.size(), kcp_.Mss());
                    kcp_.Send(p.first(n));
                    p = p.subspan(n);
                }
                if (!writeDelay_ || !CanWrite()) kcp_.Flush(false, CurrentMs());
                sender_->Kick();
                co_return net::IoResult{total, Error()};
            }
            const bool woke = co_await writeWaker_.Wait(writeDeadline_);
            if (!woke) co_return net::IoResult{0, net::ErrDeadlineExceeded};
        }
    }

    static Task<void> UpdateLoop(std::shared_ptr<Session> self) {
        while (!self->closed_) {
            uint32_t interval = self->kcp_.Flush(false, CurrentMs());
            self->AfterIo();
            self->updateTimer_.expires_after(std::chrono::milliseconds(interval));
            co_await self->updateTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }

    // Client sessions read their own socket; datagrams from anyone but the server are ignored.
    static Task<void> ReadLoop(std::shared_ptr<Session> self) {
        auto* enhanced = dynamic_cast<net::EnhancePacketConn*>(self->conn_.get());
        std::vector<uint8_t> own;
        while (!self->closed_) {
            net::WaitReadFromResult r;
            std::span<uint8_t> data;
            if (enhanced) {
                r = co_await enhanced->WaitReadFrom();
                data = r.Data();
            } else {
                // A socket that cannot hand out pooled buffers gets one of ours.
                own.resize(kMtuLimit);
                net::ReadFromResult rf = co_await self->conn_->ReadFrom(own);
                r.addr = rf.addr;
                r.err = rf.err;
                data = std::span<uint8_t>(own).first(rf.n);
            }
            if (self->closed_) break;
            if (r.err) {
                self->readErr_ = r.err;
                self->readWaker_.Wake();
                break;
            }
            std::optional<netip::AddrPort> from = AddrPortOf(r.addr);
            if (from && *from == self->remoteAp_) self->PacketInput(data);
        }
        self->readDone_.Fire();
    }

    void DoClose(bool notifyListener);

    runtime::Loop* home_;
    runtime::Executor ex_;
    KCP kcp_;
    BlockCryptPtr block_;
    std::unique_ptr<FecEncoder> fecEncoder_;
    std::unique_ptr<FecDecoder> fecDecoder_;
    size_t headerSize_ = 0;
    DatagramSenderPtr sender_;
    net::PacketConnPtr conn_;  // the client's own socket; null for a listener's session
    net::AddrPtr local_, remote_;
    netip::AddrPort remoteAp_;
    std::weak_ptr<ListenerImpl> listener_;
    Waker readWaker_, writeWaker_;
    asio::steady_timer updateTimer_;
    net::Deadline readDeadline_{}, writeDeadline_{};
    bool closed_ = false, writeDelay_ = false, ackNoDelay_ = false;
    uint32_t rateLimit_ = 0;
    Error readErr_;
    runtime::Signal readDone_;
};

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
  public:
    ListenerImpl(BlockCryptPtr block, int dataShards, int parityShards, net::PacketConnPtr conn, bool ownConn)
        : home_(runtime::CurrentLoop()),
          ex_(runtime::LoopExecutor(*home_)),
          block_(std::move(block)),
          dataShards_(dataShards),
          parityShards_(parityShards),
          conn_(std::move(conn)),
          ownConn_(ownConn),
          sender_(DatagramSender::New(conn_, false)),
          acceptWaker_(ex_),
          readDone_(*home_) {}

    void Start() { runtime::Spawn(ex_, ReadLoop(shared_from_this())); }

    Task<Result<UDPSessionPtr>> AcceptKCP() override {
        if (runtime::OnLoop(*home_)) co_return co_await AcceptHome();
        co_return co_await asio::co_spawn(ex_, AcceptHome(), asio::use_awaitable);
    }
    Error Close() override {
        auto self = shared_from_this();
        if (runtime::OnLoop(*home_)) {
            DoClose(Error());
        } else {
            asio::post(ex_, [self] { self->DoClose(Error()); });
        }
        return Error();
    }
    net::AddrPtr Addr() const override { return conn_->LocalAddr(); }
    Error SetDSCP(int dscp) override { return SetTos(*conn_, dscp); }
    Error SetReadBuffer(int bytes) override { return SetSockopt(*conn_, SOL_SOCKET, SO_RCVBUF, bytes); }
    Error SetWriteBuffer(int bytes) override { return SetSockopt(*conn_, SOL_SOCKET, SO_SNDBUF, bytes); }
    size_t NumSessions() const override { return sessions_.size(); }
    Task<void> Wait() override {
        co_await readDone_.Wait();
        co_await sender_->Done().Wait();
    }

    void Remove(const netip::AddrPort& ap, const Session* s) {
        auto it = sessions_.find(ap);
        if (it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
    }

  private:
    Task<Result<UDPSessionPtr>> AcceptHome() {
        auto self = shared_from_this();
        for (;;) {
            if (!accepts_.empty()) {
                UDPSessionPtr s = std::move(accepts_.front());
                accepts_.pop_front();
                co_return s;
            }
            if (closed_) co_return err_ ? err_ : net::ErrClosed;
            const net::Deadline none{};
            co_await acceptWaker_.Wait(none);
        }
    }

    void DoClose(Error err) {
        if (closed_) return;
        closed_ = true;
        err_ = std::move(err);
        acceptWaker_.Wake();
        auto sessions = std::move(sessions_);
        sessions_.clear();
        accepts_.clear();
        for (auto& [ap, s] : sessions) s->Terminate();
        sender_->Finish();
        if (ownConn_) (void)conn_->Close();
    }

    void PacketInput(std::span<uint8_t> data, const netip::AddrPort& from) {
        if (!OpenPacket(block_.get(), data)) return;
        if (data.size() < IKCP_OVERHEAD) return;

        uint32_t conv = 0, sn = 0;
        bool convRecovered = false;
        uint16_t flag = Le16(data.data() + 4);
        if (flag == kTypeData || flag == kTypeParity) {
            // Parity packets carry no conversation; they reach only an existing session.
            if (flag == kTypeData && data.size() >= kFecHeaderSizePlus2 + IKCP_OVERHEAD) {
                conv = Le32(data.data() + kFecHeaderSizePlus2);
                sn = Le32(data.data() + kFecHeaderSizePlus2 + IKCP_SN_OFFSET);
                convRecovered = true;
            }
        } else {
            conv = Le32(data.data());
            sn = Le32(data.data() + IKCP_SN_OFFSET);
            convRecovered = true;
        }

        std::shared_ptr<Session> s;
        if (auto it = sessions_.find(from); it != sessions_.end()) s = it->second;
        if (s) {
            if (!convRecovered || conv == s->GetConv()) {
                s->KcpInput(data);
                return;
            }
            // A new conversation from the same address replaces the old session only at its start.
            if (sn != 0) return;
            s->Terminate();
            s.reset();
        }
        if (!convRecovered || accepts_.size() >= kAcceptBacklog) return;
        // The listener opens what comes in; each session seals what it sends with its own clone.
        BlockCryptPtr block = block_ ? block_->Clone() : nullptr;
        auto ns =
            std::make_shared<Session>(conv, dataShards_, parityShards_, std::move(block), sender_, nullptr,
                                      conn_->LocalAddr(), net::UDPAddr(from), weak_from_this());
        sessions_[from] = ns;
        ns->Start(false);
        ns->KcpInput(data);
        accepts_.push_back(ns);
        acceptWaker_.Wake();
    }

    static Task<void> ReadLoop(std::shared_ptr<ListenerImpl> self) {
        auto* batch = dynamic_cast<net::BatchPacketConn*>(self->conn_.get());
        std::vector<uint8_t> storage((batch ? kReadBatch : 1) * kMtuLimit);
        std::vector<net::Datagram> dgs(batch ? kReadBatch : 1);
        while (!self->closed_) {
            size_t count = 0;
            Error err;
            for (size_t i = 0; i < dgs.size(); ++i) {
                dgs[i].buffer = std::span<uint8_t>(storage).subspan(i * kMtuLimit, kMtuLimit);
            }
            if (batch) {
                net::IoResult r = co_await batch->ReadBatch(dgs);
                count = r.n;
                err = r.err;
            } else {
                net::ReadFromResult r = co_await self->conn_->ReadFrom(dgs[0].buffer);
                err = r.err;
                if (!err) {
                    std::optional<netip::AddrPort> ap = AddrPortOf(r.addr);
                    if (ap) {
                        dgs[0].n = r.n;
                        dgs[0].addr = *ap;
                        count = 1;
                    }
                }
            }
            if (self->closed_) break;
            if (err) {
                self->DoClose(err);
                break;
            }
            for (size_t i = 0; i < count; ++i) {
                if (dgs[i].segment != 0) continue;  // coalesced reads are not asked for
                self->PacketInput(dgs[i].buffer.first(dgs[i].n), dgs[i].addr);
            }
        }
        self->readDone_.Fire();
    }

    runtime::Loop* home_;
    runtime::Executor ex_;
    BlockCryptPtr block_;
    int dataShards_, parityShards_;
    net::PacketConnPtr conn_;
    bool ownConn_;
    DatagramSenderPtr sender_;
    Waker acceptWaker_;
    std::unordered_map<netip::AddrPort, std::shared_ptr<Session>> sessions_;
    std::deque<UDPSessionPtr> accepts_;
    bool closed_ = false;
    Error err_;
    runtime::Signal readDone_;
};

Error Session::Close() {
    OnHome([self = shared_from_this()] { self->DoClose(true); });
    return Error();
}

void Session::DoClose(bool notifyListener) {
    if (closed_) return;
    // What is queued still goes out once, as far as the windows allow.
    kcp_.Flush(false, CurrentMs());
    closed_ = true;
    readWaker_.Wake();
    writeWaker_.Wake();
    updateTimer_.cancel();
    if (conn_) {
        sender_->Finish();  // closes the socket once the queue is out, which ends the read loop
    } else {
        sender_->Kick();
        if (notifyListener) {
            if (auto l = listener_.lock()) l->Remove(remoteAp_, this);
        }
    }
}

}  // namespace

UDPSessionPtr NewConn(uint32_t conv, int dataShards, int parityShards, BlockCryptPtr block,
                      net::PacketConnPtr conn, net::AddrPtr remote) {
    DatagramSenderPtr sender = DatagramSender::New(conn, true);
    net::AddrPtr local = conn->LocalAddr();
    auto s =
        std::make_shared<Session>(conv, dataShards, parityShards, std::move(block), std::move(sender), conn,
                                  std::move(local), std::move(remote), std::weak_ptr<ListenerImpl>());
    s->Start(true);
    return s;
}

ListenerPtr ServeConn(BlockCryptPtr block, int dataShards, int parityShards, net::PacketConnPtr conn,
                      bool ownConn) {
    auto l =
        std::make_shared<ListenerImpl>(std::move(block), dataShards, parityShards, std::move(conn), ownConn);
    l->Start();
    return l;
}

}  // namespace core::kcp
