#pragma once

// The TCP underlay: sessions on one connection, in sealed segments, on the shared stream machinery.
// Private to the package (it includes Asio).

#include <optional>
#include <unordered_map>
#include <vector>

#include "core/engine/transport/mieru/mieru.h"
#include "core/engine/transport/mux/session.h"
#include "core/engine/transport/socks5/socks5.h"

namespace core::mieru::detail {

int64_t UnixNow();

// The shape requests and answers share: version 5, a code, a zero byte, a SOCKS5 address.
struct SocksHead {
    uint8_t Code = 0;
    socks5::Addr Address;
};
Task<Result<SocksHead>> ReadSocksHead(net::Conn& c);

// What the server read of the client's first segment while it found the user.
struct FirstSegment {
    Metadata Meta;
    std::vector<uint8_t> Payload;
};

// What both underlays share: handing payload to a session's reader, and a peer's close.
class SegmentSession : public mux::detail::SessionBase {
  public:
    using SessionBase::SessionBase;

  protected:
    // Queues payload for s (dropped when s is gone or closed); a session whose reader lags past
    // its limit is reset alone, so that the underlay goes on reading for the others.
    Task<Error> deliver(mux::detail::StreamPtr s, std::span<const uint8_t> payload);
    // A close request: a status other than 0 resets the session, 0 ends what the peer sends.
    void closeSession(uint32_t id, uint8_t status);
};

uint8_t RandomByte();

// Resolves once every underlay of the list that still lives has ended.
Task<void> WaitAll(std::vector<std::weak_ptr<mux::detail::SessionBase>> underlays);

class Underlay final : public SegmentSession {
  public:
    // A client's underlay sends its nonce before its first segment and learns the server's from
    // the first it reads. A server's has recv set past the first segment, which it serves first.
    static std::shared_ptr<Underlay> New(net::ConnPtr conn, bool client, const Key& key,
                                         TrafficPattern pattern,
                                         std::optional<BlockCipher> recv = std::nullopt,
                                         std::optional<FirstSegment> first = std::nullopt);
    Underlay(net::ConnPtr conn, bool client, const Key& key, TrafficPattern pattern,
             std::optional<BlockCipher> recv, std::optional<FirstSegment> first);

    mux::detail::StreamWindow Window() const override { return {}; }
    size_t MaxPayload() const override { return kMaxSegmentPayload; }
    // Puts the user hint into the nonce; before the first segment only.
    void HintUser(std::string_view name) {
        Nonce n = send_.CurrentNonce();
        PutUserHint(name, n);
        send_ = BlockCipher(key_, n);
    }
    uint32_t NextId() override;
    Task<Error> ReadLoop() override;
    Task<Error> SendOpen(mux::detail::Stream& s) override;
    Task<Error> SendData(mux::detail::Stream& s, std::span<const uint8_t> p) override;
    Task<Error> SendFin(mux::detail::Stream& s) override;
    Task<Error> SendReset(mux::detail::Stream& s) override;

    // The most sessions a server lets one underlay carry at once.
    static constexpr size_t kMaxSessions = 1024;

  private:
    std::shared_ptr<Underlay> self() { return std::static_pointer_cast<Underlay>(shared_from_this()); }
    Task<Error> send(Metadata m, std::span<const uint8_t> payload);
    Task<Error> serve(const Metadata& m, std::span<const uint8_t> payload);

    const Key key_;
    const TrafficPattern pattern_;
    BlockCipher send_;  // under the write mutex
    bool nonceSent_ = false;
    std::optional<BlockCipher> recv_;  // the read loop's
    std::optional<FirstSegment> first_;
    std::unordered_map<uint32_t, uint32_t> sendSeq_;  // each session's next data sequence; home loop
};

}  // namespace core::mieru::detail
