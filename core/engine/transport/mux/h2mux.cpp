// h2mux: each stream is an HTTP/2 stream opened by a CONNECT request and answered with status 200;
// its bytes travel in DATA frames under the stream's and the connection's windows. Only the small
// part of the frame layer that a tunnel needs is here: no priorities, no server push, and of the
// header blocks only the response status is read.

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/mux/session.h"

namespace core::mux::detail {
namespace h2mux {
namespace {

enum : uint8_t {
    kData = 0,
    kHeaders = 1,
    kPriority = 2,
    kRstStream = 3,
    kSettings = 4,
    kPushPromise = 5,
    kPing = 6,
    kGoAway = 7,
    kWindowUpdate = 8,
    kContinuation = 9,
};
enum : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriorityFlag = 0x20 };
enum : uint16_t { kHeaderTableSize = 1, kEnablePush = 2, kInitialWindowSize = 4, kMaxFrameSize = 5 };
constexpr uint32_t kCancel = 8;

constexpr size_t kHeader = 9;
constexpr size_t kMaxFrame = 16384;  // what this side accepts (the protocol's default)
constexpr size_t kMaxHeaderBlock = 64 * 1024;
constexpr uint32_t kDefaultWindow = 65535;
constexpr uint32_t kStreamWindow = 256 * 1024;
constexpr uint32_t kConnWindow = 1024 * 1024;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void Header(uint8_t* h, size_t length, uint8_t type, uint8_t flags, uint32_t id) {
    h[0] = uint8_t(length >> 16);
    h[1] = uint8_t(length >> 8);
    h[2] = uint8_t(length);
    h[3] = type;
    h[4] = flags;
    PutBe32(h + 5, id & 0x7fffffff);
}

// An HPACK integer with an n-bit prefix; false when the block ends inside it or it is too large.
bool ReadInt(std::span<const uint8_t>& b, int prefix, uint64_t& v) {
    if (b.empty()) return false;
    uint64_t max = (1u << prefix) - 1;
    v = b[0] & max;
    b = b.subspan(1);
    if (v < max) return true;
    for (int shift = 0; shift <= 28; shift += 7) {
        if (b.empty()) return false;
        uint8_t c = b[0];
        b = b.subspan(1);
        v += uint64_t(c & 0x7f) << shift;
        if (!(c & 0x80)) return true;
    }
    return false;
}

struct HpackString {
    std::span<const uint8_t> bytes;
    bool huffman = false;
};

bool ReadString(std::span<const uint8_t>& b, HpackString& s) {
    if (b.empty()) return false;
    s.huffman = b[0] & 0x80;
    uint64_t length;
    if (!ReadInt(b, 7, length) || length > b.size()) return false;
    s.bytes = b.first(length);
    b = b.subspan(length);
    return true;
}

bool Is(const HpackString& s, std::string_view plain, std::initializer_list<uint8_t> huffman) {
    if (!s.huffman)
        return std::string_view(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size()) == plain;
    return std::equal(s.bytes.begin(), s.bytes.end(), huffman.begin(), huffman.end());
}

// Whether the block's :status is 200; nullopt for a malformed block or one without a status. The
// static table holds the common statuses at 8 to 14 (200 at 8); "200" Huffman-coded is 10 01.
std::optional<bool> StatusIs200(std::span<const uint8_t> b) {
    std::optional<bool> status;
    while (!b.empty()) {
        uint8_t c = b[0];
        uint64_t index;
        if (c & 0x80) {
            if (!ReadInt(b, 7, index)) return std::nullopt;
            if (index >= 8 && index <= 14) status = index == 8;
            continue;
        }
        if ((c & 0xe0) == 0x20) {  // table size update
            if (!ReadInt(b, 5, index)) return std::nullopt;
            continue;
        }
        if (!ReadInt(b, (c & 0xc0) == 0x40 ? 6 : 4, index)) return std::nullopt;
        HpackString name, value;
        if (index == 0 && !ReadString(b, name)) return std::nullopt;
        if (!ReadString(b, value)) return std::nullopt;
        bool isStatus = (index >= 8 && index <= 14) || (index == 0 && Is(name, ":status", {}));
        if (isStatus) status = Is(value, "200", {0x10, 0x01});
    }
    return status;
}

class H2Mux final : public SessionBase {
  public:
    H2Mux(net::ConnPtr conn, bool client) : SessionBase(std::move(conn), client) {}

    StreamWindow Window() const override { return {kStreamWindow, peerInitial_}; }
    size_t MaxPayload() const override { return std::min(peerMaxFrame_, buf::kBufferSize - kHeader); }
    int64_t SendAllowance(const Stream& s) const override { return std::min(s.SendWindow(), connSend_); }
    void Sent(Stream& s, size_t n) override {
        s.AddSendWindow(-int64_t(n));
        connSend_ -= int64_t(n);
    }

    Task<Error> Handshake() override {
        if (!client_) {
            std::array<uint8_t, kPreface.size()> preface;
            net::IoResult r = co_await net::ReadFull(*conn_, preface);
            if (r.err) co_return r.err;
            if (std::memcmp(preface.data(), kPreface.data(), kPreface.size()) != 0) {
                co_return ProtocolError("h2mux: bad connection preface");
            }
        }
        // Our settings and a larger connection window, after the preface on the client.
        uint8_t out[kPreface.size() + kHeader + 3 * 6 + kHeader + 4];
        size_t n = 0;
        if (client_) {
            std::memcpy(out, kPreface.data(), kPreface.size());
            n = kPreface.size();
        }
        Header(out + n, 3 * 6, kSettings, 0, 0);
        n += kHeader;
        for (auto [id, value] : {std::pair<uint16_t, uint32_t>{kHeaderTableSize, 0},
                                 {kEnablePush, 0},
                                 {kInitialWindowSize, kStreamWindow}}) {
            PutBe16(out + n, id);
            PutBe32(out + n + 2, value);
            n += 6;
        }
        Header(out + n, 4, kWindowUpdate, 0, 0);
        PutBe32(out + n + kHeader, kConnWindow - kDefaultWindow);
        n += kHeader + 4;
        co_return co_await WriteLocked(std::span(out, n));
    }

    Task<Error> SendOpen(Stream& s) override {
        // CONNECT with :authority, both as literals without indexing on static names (2 and 1).
        static constexpr uint8_t kRequest[] = {0x02, 7,   'C', 'O', 'N', 'N', 'E', 'C', 'T', 0x01,
                                               9,    'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
        uint8_t h[kHeader];
        Header(h, sizeof kRequest, kHeaders, kEndHeaders, s.Id());
        co_return co_await WriteFrame(h, kRequest);
    }
    Task<Error> SendData(Stream& s, std::span<const uint8_t> p) override {
        uint8_t h[kHeader];
        Header(h, p.size(), kData, 0, s.Id());
        co_return co_await WriteFrame(h, p);
    }
    Task<Error> SendFin(Stream& s) override {
        uint8_t h[kHeader];
        Header(h, 0, kData, kEndStream, s.Id());
        co_return co_await WriteLocked(h);
    }
    Task<Error> SendReset(Stream& s) override {
        uint8_t f[kHeader + 4];
        Header(f, 4, kRstStream, 0, s.Id());
        PutBe32(f + kHeader, kCancel);
        co_return co_await WriteLocked(f);
    }

    bool Credit(Stream& s, size_t n) override {
        connUnacked_ += n;
        return connUnacked_ >= kConnWindow / 2 || s.consumedUnacked >= kStreamWindow / 2;
    }
    Task<Error> SendUpdate(Stream& s) override {
        uint8_t f[2 * (kHeader + 4)];
        size_t len = AppendConnUpdate(f);
        if (s.consumedUnacked >= kStreamWindow / 2 && !s.LocalDone() && !s.RemoteDone()) {
            Header(f + len, 4, kWindowUpdate, 0, s.Id());
            PutBe32(f + len + kHeader, uint32_t(s.consumedUnacked));
            s.receiveWindow += int64_t(s.consumedUnacked);
            s.consumedUnacked = 0;
            len += kHeader + 4;
        }
        if (len == 0) co_return Error();
        co_return co_await WriteLocked(std::span(f, len));
    }

    void Abandoned(size_t n) override {
        connUnacked_ += n;
        FlushConnUpdate();
    }

    Task<Error> ReadLoop() override {
        auto self = shared_from_this();
        uint8_t h[kHeader];
        for (;;) {
            net::IoResult r = co_await net::ReadFull(*conn_, h);
            if (r.err) co_return r.err;
            size_t length = size_t(h[0]) << 16 | size_t(h[1]) << 8 | h[2];
            uint8_t type = h[3], flags = h[4];
            uint32_t id = Be32(h + 5) & 0x7fffffff;
            if (length > kMaxFrame) co_return ProtocolError("h2mux: frame too large");
            Error err;
            switch (type) {
                case kData:
                    err = co_await ReadData(id, flags, length);
                    break;
                case kHeaders:
                    err = co_await ReadHeaders(id, flags, length);
                    break;
                case kRstStream: {
                    uint8_t code[4];
                    if (length != 4) co_return ProtocolError("h2mux: bad reset frame");
                    r = co_await net::ReadFull(*conn_, code);
                    if (r.err) co_return r.err;
                    if (StreamPtr s = Find(id)) s->Fail(ErrStreamReset);
                    break;
                }
                case kSettings:
                    err = co_await ReadSettings(flags, length);
                    break;
                case kPing: {
                    if (length != 8) co_return ProtocolError("h2mux: bad ping frame");
                    std::array<uint8_t, kHeader + 8> f;
                    r = co_await net::ReadFull(*conn_, std::span(f).subspan(kHeader));
                    if (r.err) co_return r.err;
                    if (!(flags & kAck)) {
                        Header(f.data(), 8, kPing, kAck, 0);
                        Reply(f, f.size());
                    }
                    break;
                }
                case kGoAway:
                    co_return ErrSessionClosed;
                case kWindowUpdate: {
                    uint8_t inc[4];
                    if (length != 4) co_return ProtocolError("h2mux: bad window update");
                    r = co_await net::ReadFull(*conn_, inc);
                    if (r.err) co_return r.err;
                    uint32_t delta = Be32(inc) & 0x7fffffff;
                    if (id == 0) {
                        connSend_ += delta;
                        WakeWriters();
                    } else if (StreamPtr s = Find(id)) {
                        s->AddSendWindow(delta);
                    }
                    break;
                }
                case kPushPromise:
                case kContinuation:
                    co_return ProtocolError("h2mux: unexpected frame");
                default:  // priorities and unknown extension frames
                    err = co_await Discard(length);
            }
            if (err) co_return err;
        }
    }

  private:
    size_t AppendConnUpdate(uint8_t* f) {
        if (connUnacked_ < kConnWindow / 2) return 0;
        Header(f, 4, kWindowUpdate, 0, 0);
        PutBe32(f + kHeader, uint32_t(connUnacked_));
        connRecv_ += int64_t(connUnacked_);
        connUnacked_ = 0;
        return kHeader + 4;
    }
    void FlushConnUpdate() {
        std::array<uint8_t, kHeader + 8> f;
        if (size_t n = AppendConnUpdate(f.data())) Reply(f, n);
    }

    // Answers from the read loop go out on their own, so that a slow write never stops reading.
    void Reply(std::array<uint8_t, kHeader + 8> frame, size_t n) {
        if (IsClosed()) return;
        runtime::Spawn(
            Executor(),
            [](std::shared_ptr<H2Mux> self, std::array<uint8_t, kHeader + 8> frame, size_t n) -> Task<void> {
                Error err = co_await self->WriteLocked(std::span(frame.data(), n));
                (void)err;
            }(std::static_pointer_cast<H2Mux>(shared_from_this()), frame, n));
    }

    // The pad length of a padded frame, and what is left of length without it.
    Task<Result<size_t>> Unpad(uint8_t flags, size_t& length) {
        if (!(flags & kPadded)) co_return size_t{0};
        uint8_t pad;
        net::IoResult r = co_await net::ReadFull(*conn_, std::span(&pad, 1));
        if (r.err) co_return r.err;
        if (length < 1 + size_t(pad)) co_return ProtocolError("h2mux: padding exceeds the frame");
        length -= 1 + pad;
        co_return size_t{pad};
    }

    Task<Error> ReadData(uint32_t id, uint8_t flags, size_t length) {
        connRecv_ -= int64_t(length);
        if (connRecv_ < 0) co_return ProtocolError("h2mux: connection window exceeded");
        StreamPtr s = Find(id);
        if (s && s->LocalDone()) s = nullptr;
        size_t frameLength = length;
        Result<size_t> pad = co_await Unpad(flags, length);
        if (!pad) co_return pad.Err();
        if (s) {
            s->receiveWindow -= int64_t(frameLength);
            if (s->receiveWindow < 0) co_return ProtocolError("h2mux: stream window exceeded");
            // Padding counts against the windows but never reaches the reader.
            s->consumedUnacked += frameLength - length;
            connUnacked_ += frameLength - length;
        } else {
            connUnacked_ += frameLength;
        }
        if (Error err = co_await ReadPayload(s, length)) co_return err;
        if (Error err = co_await Discard(*pad)) co_return err;
        FlushConnUpdate();
        if (s && (flags & kEndStream)) s->RemoteFin();
        co_return Error();
    }

    Task<Error> ReadHeaders(uint32_t id, uint8_t flags, size_t length) {
        Result<size_t> pad = co_await Unpad(flags, length);
        if (!pad) co_return pad.Err();
        if (flags & kPriorityFlag) {
            if (length < 5) co_return ProtocolError("h2mux: bad headers frame");
            length -= 5;
            if (Error err = co_await Discard(5)) co_return err;
        }
        // The block, with its continuations, in one bounded buffer that lives only while it is read.
        std::vector<uint8_t> block(length);
        net::IoResult r = co_await net::ReadFull(*conn_, block);
        if (r.err) co_return r.err;
        if (Error err = co_await Discard(*pad)) co_return err;
        bool endStream = flags & kEndStream;
        while (!(flags & kEndHeaders)) {
            uint8_t h[kHeader];
            r = co_await net::ReadFull(*conn_, h);
            if (r.err) co_return r.err;
            size_t more = size_t(h[0]) << 16 | size_t(h[1]) << 8 | h[2];
            if (h[3] != kContinuation || (Be32(h + 5) & 0x7fffffff) != id) {
                co_return ProtocolError("h2mux: headers not continued");
            }
            if (more > kMaxFrame || block.size() + more > kMaxHeaderBlock) {
                co_return ProtocolError("h2mux: header block too large");
            }
            flags = h[4];
            size_t at = block.size();
            block.resize(at + more);
            r = co_await net::ReadFull(*conn_, std::span(block).subspan(at));
            if (r.err) co_return r.err;
        }
        if (id == 0) co_return ProtocolError("h2mux: headers on stream 0");
        StreamPtr s = Find(id);
        if (!s && !client_ && id % 2 == 1 && id > lastPeerId_) {
            lastPeerId_ = id;
            s = Accepted(id);
            std::array<uint8_t, kHeader + 8> f;
            Header(f.data(), 1, kHeaders, kEndHeaders, id);
            f[kHeader] = 0x88;  // :status 200
            Reply(f, kHeader + 1);
        } else if (s && client_ && !s->answered) {
            s->answered = true;
            std::optional<bool> ok = StatusIs200(block);
            if (!ok) co_return ProtocolError("h2mux: response without a status");
            if (!*ok) {
                s->Fail(errors::New("h2mux: the server refused the stream"));
                s->Close();
            }
        }
        if (s && endStream) s->RemoteFin();
        co_return Error();
    }

    Task<Error> ReadSettings(uint8_t flags, size_t length) {
        if (flags & kAck) {
            if (length != 0) co_return ProtocolError("h2mux: bad settings acknowledgement");
            co_return Error();
        }
        if (length % 6 != 0) co_return ProtocolError("h2mux: bad settings frame");
        for (size_t i = 0; i < length; i += 6) {
            uint8_t e[6];
            net::IoResult r = co_await net::ReadFull(*conn_, e);
            if (r.err) co_return r.err;
            uint16_t id = Be16(e);
            uint32_t value = Be32(e + 2);
            if (id == kInitialWindowSize) {
                if (value > 0x7fffffff) co_return ProtocolError("h2mux: window too large");
                int64_t delta = int64_t(value) - int64_t(peerInitial_);
                peerInitial_ = value;
                ForEachStream([delta](Stream& s) { s.AddSendWindow(delta); });
            } else if (id == kMaxFrameSize) {
                if (value < kMaxFrame || value > 0xffffff) co_return ProtocolError("h2mux: bad frame size");
                peerMaxFrame_ = value;
            }
        }
        std::array<uint8_t, kHeader + 8> f;
        Header(f.data(), 0, kSettings, kAck, 0);
        Reply(f, kHeader);
        co_return Error();
    }

    uint32_t peerInitial_ = kDefaultWindow;
    size_t peerMaxFrame_ = kMaxFrame;
    int64_t connSend_ = kDefaultWindow;  // what the peer lets this side send on the connection
    int64_t connRecv_ = kConnWindow;     // what the peer may still send on the connection
    uint64_t connUnacked_ = 0;           // taken or dropped since the last connection update
    uint32_t lastPeerId_ = 0;
};

}  // namespace
}  // namespace h2mux

SessionPtr NewH2Mux(net::ConnPtr conn, bool client) {
    auto s = std::make_shared<h2mux::H2Mux>(std::move(conn), client);
    s->Start();
    return s;
}

}  // namespace core::mux::detail
