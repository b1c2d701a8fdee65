#include "core/engine/transport/shadowquic/udp.h"

#include "core/engine/common/runtime/task.h"

namespace core::shadowquic {

const Error ErrTooManyUDPContexts = errors::Sentinel("shadowquic: too many udp contexts");

std::shared_ptr<connState> connState::New(quic::ConnectionPtr conn) {
    std::shared_ptr<connState> s(new connState(std::move(conn)));
    std::tie(s->ctx_, s->cancel_) = runtime::WithCancel(nullptr);
    runtime::Spawn(readDatagrams(s));
    runtime::Spawn(acceptUniStreams(s));
    return s;
}

Error connState::closeWithError(uint64_t code, std::string reason) {
    ended();
    return conn_->CloseWithError(code, std::move(reason));
}

void connState::ended() {
    if (ended_.exchange(true)) return;
    cancel_();
    std::vector<std::weak_ptr<association>> all;
    {
        std::lock_guard g(mu_);
        all.swap(assocs_);
    }
    for (auto& w : all)
        if (auto a = w.lock()) (void)a->Close();
}

void connState::track(const std::shared_ptr<association>& a) {
    std::lock_guard g(mu_);
    std::erase_if(assocs_, [](const std::weak_ptr<association>& w) { return w.expired(); });
    assocs_.push_back(a);
}

Result<uint16_t> connState::allocSendID() {
    std::lock_guard g(mu_);
    uint16_t start = nextID_;
    do {
        uint16_t id = nextID_++;
        if (activeSend_.insert(id).second) return id;
    } while (nextID_ != start);
    return ErrTooManyUDPContexts;
}

void connState::releaseSendIDs(const std::vector<uint16_t>& ids) {
    std::lock_guard g(mu_);
    for (uint16_t id : ids) activeSend_.erase(id);
}

size_t connState::earlyBytes() {
    std::lock_guard g(mu_);
    return earlyBytes_;
}

connState::slot* connState::slotFor(uint16_t id) {
    if (auto it = recv_.find(id); it != recv_.end()) return &it->second;
    if (unannounced_ >= MaxUnannouncedIDs) return nullptr;
    unannounced_++;
    return &recv_[id];
}

void connState::storeRecv(uint16_t id, const std::shared_ptr<association>& a, socks5::Addr addr) {
    std::vector<std::vector<uint8_t>> early;
    std::shared_ptr<runtime::Event> ready;
    {
        std::lock_guard g(mu_);
        auto [it, made] = recv_.try_emplace(id);
        slot& s = it->second;
        if (!made && !s.announced) unannounced_--;
        s.target = a;
        s.addr = addr;
        early.swap(s.pending);
        for (const auto& p : early) earlyBytes_ -= p.size();
        if (!s.announced) {
            s.announced = true;
            ready = s.ready;
        }
    }
    if (ready) ready->Fire();
    for (auto& p : early) a->deliver(addr, std::move(p));
}

void connState::feedDatagram(uint16_t id, std::span<const uint8_t> payload) {
    std::shared_ptr<association> a;
    socks5::Addr addr;
    {
        std::lock_guard g(mu_);
        slot* s = slotFor(id);
        if (!s) return;
        if (!s->announced) {
            if (s->pending.size() < MaxEarlyPackets && earlyBytes_ + payload.size() <= MaxEarlyBytes) {
                s->pending.emplace_back(payload.begin(), payload.end());
                earlyBytes_ += payload.size();
            }
            return;
        }
        a = s->target.lock();
        addr = s->addr;
    }
    if (a) a->deliver(addr, std::vector<uint8_t>(payload.begin(), payload.end()));
}

void connState::forgetRecv(const std::vector<uint16_t>& ids, const association* a) {
    std::lock_guard g(mu_);
    for (uint16_t id : ids) {
        auto it = recv_.find(id);
        if (it == recv_.end()) continue;
        auto t = it->second.target.lock();
        if (it->second.announced && (!t || t.get() == a)) recv_.erase(it);
    }
}

Task<void> connState::readDatagrams(std::shared_ptr<connState> self) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
        auto n = co_await self->conn_->ReceiveDatagram(nullptr, buf);
        if (!n) break;
        auto d = DecodeDatagram(std::span<const uint8_t>(buf.data(), *n));
        if (!d) continue;
        self->feedDatagram(d->id, d->payload);
    }
    self->ended();
}

Task<void> connState::acceptUniStreams(std::shared_ptr<connState> self) {
    for (;;) {
        auto s = co_await self->conn_->AcceptUniStream(self->ctx_);
        if (!s) break;
        runtime::Spawn(readUniStream(self, std::move(*s)));
    }
    self->ended();
}

Task<void> connState::readUniStream(std::shared_ptr<connState> self, quic::StreamPtr s) {
    auto id = co_await ReadUint16(*s);
    if (!id) {
        s->CancelRead(0);
        co_return;
    }
    std::shared_ptr<association> a;
    socks5::Addr addr;
    for (;;) {
        std::shared_ptr<runtime::Event> ready;
        {
            std::lock_guard g(self->mu_);
            slot* sl = self->slotFor(*id);
            if (!sl) break;
            if (sl->announced) {
                a = sl->target.lock();
                addr = sl->addr;
                break;
            }
            if (!sl->ready) sl->ready = std::make_shared<runtime::Event>();
            ready = sl->ready;
        }
        if (Error err = co_await ready->Wait(self->ctx_)) {
            s->CancelRead(0);
            co_return;
        }
    }
    // The target found now serves the whole stream.
    std::vector<uint8_t> buf;
    while (a) {
        auto n = co_await ReadUint16(*s);
        if (!n) break;
        buf.resize(*n);
        if (*n > 0) {
            net::IoResult r = co_await net::ReadFull(*s, buf);
            if (r.err) break;
        }
        a->deliver(addr, buf);
    }
    s->CancelRead(0);
}

std::shared_ptr<association> association::New(connStatePtr parent, quic::StreamPtr control, bool streamMode,
                                              Sink sink) {
    std::shared_ptr<association> a(new association(std::move(parent), std::move(control), streamMode, std::move(sink)));
    a->parent_->track(a);
    runtime::Spawn(readControl(a));
    return a;
}

association::~association() { (void)association::Close(); }

Task<void> association::readControl(std::shared_ptr<association> self) {
    for (;;) {
        auto rec = co_await ReadUDPControl(*self->control_);
        if (!rec) break;
        {
            std::lock_guard g(self->mu_);
            if (self->closedHere_) break;
            self->recvIDs_.push_back(rec->id);
        }
        self->parent_->storeRecv(rec->id, self, std::move(rec->addr));
    }
    (void)self->Close();
}

void association::deliver(const socks5::Addr& addr, std::vector<uint8_t> data) {
    if (closed()) return;
    if (sink_) {
        sink_(shared_from_this(), addr, std::move(data));
        return;
    }
    auto from = netip::ParseAddrPort(addr.String());
    if (!from) return;
    Push(std::move(data), *from);
}

Task<net::IoResult> association::WriteTo(std::span<const uint8_t> p, const net::AddrPtr& addr) {
    if (p.size() > MaxPacketSize) co_return net::IoResult{0, ErrPacketTooLarge};
    if (closed()) co_return net::IoResult{0, net::ErrClosed};
    auto a = AddrFromNetAddr(addr);
    if (!a) co_return net::IoResult{0, a.Err()};
    co_return co_await WriteToAddr(p, *a);
}

Task<net::IoResult> association::WriteToAddr(std::span<const uint8_t> p, const socks5::Addr& addr) {
    if (p.size() > MaxPacketSize) co_return net::IoResult{0, ErrPacketTooLarge};
    runtime::AsyncLockGuard held = co_await runtime::Acquire(writeMu_);
    if (closed()) co_return net::IoResult{0, net::ErrClosed};
    std::vector<uint8_t> key(addr.Bytes().begin(), addr.Bytes().end());
    std::optional<uint16_t> id;
    quic::StreamPtr uni;
    {
        std::lock_guard g(mu_);
        if (auto it = sendIDs_.find(key); it != sendIDs_.end()) id = it->second;
        if (auto it = uniStreams_.find(key); it != uniStreams_.end()) uni = it->second;
    }
    if (!id) {
        auto fresh = parent_->allocSendID();
        if (!fresh) co_return net::IoResult{0, fresh.Err()};
        if (Error err = co_await WriteUDPControl(*control_, addr.Bytes(), *fresh)) {
            parent_->releaseSendIDs({*fresh});
            co_return net::IoResult{0, err};
        }
        id = *fresh;
        std::lock_guard g(mu_);
        sendIDs_[key] = *id;
    }
    if (streamMode_) {
        if (!uni) {
            auto s = co_await parent_->Conn()->OpenUniStream();
            if (!s) co_return net::IoResult{0, s.Err()};
            if (Error err = co_await WritePacketStreamHeader(**s, *id)) {
                (*s)->CancelWrite(0);
                co_return net::IoResult{0, err};
            }
            uni = *s;
            std::lock_guard g(mu_);
            uniStreams_[key] = uni;
        }
        Error err = co_await WritePacketStreamPayload(*uni, p);
        co_return err ? net::IoResult{0, err} : net::IoResult{p.size(), {}};
    }
    EncodeDatagram(*id, p, buf_);
    Error err = co_await parent_->Conn()->SendDatagram(buf_);
    co_return err ? net::IoResult{0, err} : net::IoResult{p.size(), {}};
}

Error association::Close() {
    if (!markClosed()) return {};
    control_->CancelRead(0);
    std::vector<uint16_t> send, recv;
    std::vector<quic::StreamPtr> unis;
    {
        std::lock_guard g(mu_);
        closedHere_ = true;
        for (auto& [k, id] : sendIDs_) send.push_back(id);
        recv.swap(recvIDs_);
        for (auto& [k, s] : uniStreams_) unis.push_back(s);
        uniStreams_.clear();
    }
    for (auto& s : unis) (void)s->Close();
    parent_->releaseSendIDs(send);
    parent_->forgetRecv(recv, this);
    return control_->Close();
}

}  // namespace core::shadowquic
