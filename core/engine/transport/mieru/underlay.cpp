#include "core/engine/transport/mieru/underlay.h"

#include <chrono>
#include <cstring>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/async_mutex.h"

namespace core::mieru::detail {

namespace {

const Error ErrSessionReset = errors::Sentinel("mieru session reset by peer");

}  // namespace

uint8_t RandomByte() {
    uint8_t b = 0;
    crypto::RandomBytes(std::span(&b, 1));
    return b;
}

Task<void> WaitAll(std::vector<std::weak_ptr<mux::detail::SessionBase>> underlays) {
    for (auto& w : underlays) {
        if (auto u = w.lock()) co_await u->Wait();
    }
}

void SegmentSession::closeSession(uint32_t id, uint8_t status) {
    mux::detail::StreamPtr s = Find(id);
    if (!s) return;
    if (status != 0) {
        Forget(id);
        s->Fail(ErrSessionReset);
        return;
    }
    s->RemoteFin();
    if (s->LocalDone()) Forget(id);
}

int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<Underlay> Underlay::New(net::ConnPtr conn, bool client, const Key& key,
                                        TrafficPattern pattern, std::optional<BlockCipher> recv,
                                        std::optional<FirstSegment> first) {
    auto u = std::make_shared<Underlay>(std::move(conn), client, key, std::move(pattern), std::move(recv),
                                        std::move(first));
    u->Start();
    return u;
}

Underlay::Underlay(net::ConnPtr conn, bool client, const Key& key, TrafficPattern pattern,
                   std::optional<BlockCipher> recv, std::optional<FirstSegment> first)
    : SegmentSession(std::move(conn), client),
      key_(key),
      pattern_(std::move(pattern)),
      recv_(std::move(recv)),
      first_(std::move(first)) {
    Nonce n = NewNonce(pattern_);
    send_ = BlockCipher(key_, n);
}

uint32_t Underlay::NextId() {
    for (;;) {
        uint32_t id = 0;
        crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&id), sizeof id));
        if (id != 0 && !Find(id)) return id;
    }
}

Task<Error> Underlay::send(Metadata m, std::span<const uint8_t> payload) {
    auto self = this->self();
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(WriteMutex());
    if (IsClosed()) co_return mux::ErrSessionClosed;
    m.Timestamp = NowMinutes();
    m.PayloadLen = uint16_t(payload.size());
    // Short segments get more padding, so that their sizes say little.
    const uint8_t r = RandomByte();
    m.SuffixLen = payload.size() < 256 ? r : uint8_t(r & 15);
    m.PrefixLen = IsDataProtocol(m.Protocol) ? uint8_t(RandomByte() & 7) : 0;
    const size_t size = (nonceSent_ ? 0 : kNonceSize) + kSealedMetadataSize + m.PrefixLen +
                        (payload.empty() ? 0 : payload.size() + kTagSize) + m.SuffixLen;
    buf::Buffer b = buf::Buffer::NewSize(size);
    if (!nonceSent_) b.Write(send_.CurrentNonce());
    const auto meta = EncodeMetadata(m);
    send_.Seal(meta, b.Extend(kSealedMetadataSize).data());
    if (m.PrefixLen) crypto::RandomBytes(b.Extend(m.PrefixLen));
    if (!payload.empty()) send_.Seal(payload, b.Extend(payload.size() + kTagSize).data());
    if (m.SuffixLen) crypto::RandomBytes(b.Extend(m.SuffixLen));
    std::span<const uint8_t> out = b.Bytes();
    net::IoResult w;
    if (pattern_.Fragment && pattern_.Fragment->Enable && out.size() > 1) {
        // Two writes cut at a random point, so that segment boundaries do not show as packet ones.
        const size_t cut = 1 + size_t(RandomByte()) % (out.size() - 1);
        w = co_await conn_->Write(out.first(cut));
        if (!w.err) w = co_await conn_->Write(out.subspan(cut));
    } else {
        w = co_await conn_->Write(out);
    }
    if (w.err) {
        Die(w.err);
        co_return w.err;
    }
    nonceSent_ = true;
    co_return Error();
}

Task<Error> Underlay::SendOpen(mux::detail::Stream& s) {
    Metadata m;
    m.Protocol = openSessionRequest;
    m.SessionID = s.Id();
    co_return co_await send(m, {});
}

Task<Error> Underlay::SendData(mux::detail::Stream& s, std::span<const uint8_t> p) {
    if (p.empty()) co_return Error();
    Metadata m;
    m.Protocol = client_ ? dataClientToServer : dataServerToClient;
    m.SessionID = s.Id();
    m.Seq = sendSeq_[s.Id()]++;
    co_return co_await send(m, p);
}

Task<Error> Underlay::SendFin(mux::detail::Stream& s) {
    sendSeq_.erase(s.Id());
    Metadata m;
    m.Protocol = closeSessionRequest;
    m.SessionID = s.Id();
    co_return co_await send(m, {});
}

Task<Error> Underlay::SendReset(mux::detail::Stream& s) {
    sendSeq_.erase(s.Id());
    Metadata m;
    m.Protocol = closeSessionRequest;
    m.SessionID = s.Id();
    m.StatusCode = 1;
    co_return co_await send(m, {});
}

Task<Error> SegmentSession::deliver(mux::detail::StreamPtr s, std::span<const uint8_t> payload) {
    if (!s || s->LocalDone() || payload.empty()) co_return Error();
    if (s->Buffered() + payload.size() > QueueLimit()) {
        s->Overflow(mux::detail::ErrReceiveQueueFull);
        co_return Error();
    }
    while (!payload.empty()) {
        std::span<uint8_t> room = s->ReceiveRoom();
        const size_t n = std::min(room.size(), payload.size());
        std::memcpy(room.data(), payload.data(), n);
        s->Received(n);
        payload = payload.subspan(n);
    }
    co_return Error();
}

Task<Error> Underlay::serve(const Metadata& m, std::span<const uint8_t> payload) {
    switch (m.Protocol) {
        case openSessionRequest: {
            mux::detail::StreamPtr s;
            if (NumStreams() < kMaxSessions) s = Accepted(m.SessionID);
            Metadata answer;
            answer.SessionID = m.SessionID;
            if (!s) {
                // A session id in use or one too many: refused, the underlay goes on.
                answer.Protocol = closeSessionRequest;
                answer.StatusCode = 1;
                co_return co_await send(answer, {});
            }
            answer.Protocol = openSessionResponse;
            if (Error err = co_await send(answer, {})) co_return err;
            co_return co_await deliver(s, payload);
        }
        case openSessionResponse:
        case closeSessionResponse:
        case ackClientToServer:
        case ackServerToClient:
            co_return Error();  // TCP keeps order and delivery itself
        case closeSessionRequest:
            if (m.StatusCode != 0) sendSeq_.erase(m.SessionID);  // no close of ours follows a reset
            closeSession(m.SessionID, m.StatusCode);
            co_return Error();
        case dataClientToServer:
        case dataServerToClient:
            co_return co_await deliver(Find(m.SessionID), payload);
        default:  // closing the underlay
            co_return errors::ErrEOF;
    }
}

Task<Error> Underlay::ReadLoop() {
    auto self = this->self();
    if (first_) {
        FirstSegment f = std::move(*first_);
        first_.reset();
        if (Error err = co_await serve(f.Meta, f.Payload)) co_return err;
    }
    uint8_t sealed[kSealedMetadataSize];
    uint8_t plain[kMetadataSize];
    for (;;) {
        if (!recv_) {
            Nonce n{};
            net::IoResult r = co_await net::ReadFull(*conn_, n);
            if (r.err) co_return r.err;
            recv_ = BlockCipher(key_, n);
        }
        net::IoResult r = co_await net::ReadFull(*conn_, sealed);
        if (r.err) co_return r.err;
        if (!recv_->Open(sealed, plain))
            co_return mux::detail::ProtocolError("mieru metadata does not verify");
        Result<Metadata> m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(plain, kMetadataSize));
        if (!m) co_return m.Err();
        if (!AllowedFrom(m->Protocol, !client_)) {
            co_return mux::detail::ProtocolError(
                gofmt::Sprintf("mieru segment of the wrong side: %d", int(m->Protocol)));
        }
        if (m->PrefixLen) {
            if (Error err = co_await Discard(m->PrefixLen)) co_return err;
        }
        buf::Buffer payload;
        size_t n = 0;
        if (m->PayloadLen > 0) {
            n = m->PayloadLen;
            payload = buf::Buffer::NewSize(n + kTagSize);
            std::span<uint8_t> b = payload.Extend(n + kTagSize);
            net::IoResult p = co_await net::ReadFull(*conn_, b);
            if (p.err) co_return errors::Is(p.err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : p.err;
            if (!recv_->Open(b, b.data()))
                co_return mux::detail::ProtocolError("mieru payload does not verify");
        }
        if (m->SuffixLen) {
            if (Error err = co_await Discard(m->SuffixLen)) co_return err;
        }
        std::span<const uint8_t> data =
            n ? std::span<const uint8_t>(payload.Bytes().first(n)) : std::span<const uint8_t>();
        if (Error err = co_await serve(*m, data)) co_return err;
    }
}

}  // namespace core::mieru::detail
