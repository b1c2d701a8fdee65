#include "core/engine/transport/vless/vision/vision.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/common/stdtls/stdtls.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/component/tls/tls.h"
#include "core/engine/log/log.h"

namespace core::vision {

const Error ErrNoSecureLayer =
    errors::Sentinel("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
const Error ErrNotTLS13 = errors::Sentinel("XTLS Vision based on TLS 1.3 outer connection");

namespace {

using runtime::Task;

constexpr uint8_t kCommandContinue = 0;
constexpr uint8_t kCommandEnd = 1;
constexpr uint8_t kCommandDirect = 2;

constexpr size_t kHeader = 5;
constexpr size_t kHeaderUUID = 21;
constexpr size_t kMaxPadding = 1400;  // the longest padding fits behind any content
constexpr size_t kPiece = 8192 - kHeaderUUID;
constexpr size_t kReadChunk = 8192;
constexpr size_t kMaxContentRead = 16384;
constexpr int kPacketsToFilter = 8;

constexpr uint8_t kServerHandshakeStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kApplicationDataStart[] = {0x17, 0x03, 0x03};
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};

constexpr uint16_t kTLS_AES_128_CCM_8_SHA256 = 0x1305;

// The TLS 1.3 suites Vision knows; "" for any other code.
std::string_view suiteName(uint16_t code) {
    switch (code) {
        case 0x1301:
            return "TLS_AES_128_GCM_SHA256";
        case 0x1302:
            return "TLS_AES_256_GCM_SHA384";
        case 0x1303:
            return "TLS_CHACHA20_POLY1305_SHA256";
        case 0x1304:
            return "TLS_AES_128_CCM_SHA256";
        case 0x1305:
            return "TLS_AES_128_CCM_8_SHA256";
        default:
            return "";
    }
}

ptrdiff_t find(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? -1 : it - hay.begin();
}

ptrdiff_t findLast(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
    auto it = std::find_end(hay.begin(), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? -1 : it - hay.begin();
}

bool startsWith(std::span<const uint8_t> b, std::span<const uint8_t> prefix) {
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

// Padding lengths need no secret randomness; one generator per thread keeps the data path lock-free.
uint32_t randomBelow(uint32_t n) {
    thread_local std::minstd_rand gen{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
}

// A TLS connection of either stack as Vision's secure layer: the standard one (with read-ahead
// stopped, which would take the raw bytes after the peer's switch into OpenSSL's buffer) or the own
// one of browser hellos and REALITY (whose reads take whole records only when the caller's buffer
// holds one, which Vision's never does).
template <class C>
class tlsLayer final : public SecureLayer {
  public:
    explicit tlsLayer(std::shared_ptr<C> c) : c_(std::move(c)) {
        if constexpr (std::is_same_v<C, stdtls::Conn>) c_->StopReadAhead();
    }
    net::ConnPtr BelowConn() const override { return c_->NetConn(); }
    size_t PendingInput() const override { return c_->PendingInput(); }
    size_t TakeInput(std::span<uint8_t> p) override { return c_->TakeInput(p); }
    size_t PendingRawInput() const override { return c_->PendingRawInput(); }
    size_t TakeRawInput(std::span<uint8_t> p) override { return c_->TakeRawInput(p); }
    void ResumeReadAhead() override {
        if constexpr (std::is_same_v<C, stdtls::Conn>) c_->ResumeReadAhead();
    }

  private:
    std::shared_ptr<C> c_;
};

// Finds the last secure layer Vision can leave, down the chain while readers may be replaced.
Result<std::shared_ptr<SecureLayer>> findLayer(const net::ConnPtr& secure) {
    std::shared_ptr<SecureLayer> found;
    std::shared_ptr<stdtls::Conn> tlsConn;
    std::optional<stdtls::ConnectionState> state;  // of a TLS candidate
    net::ConnPtr c = secure;
    for (int i = 0; c && i < net::kMaxChain; ++i) {
        if (auto t = std::dynamic_pointer_cast<stdtls::Conn>(c)) {
            state = t->State();
            tlsConn = std::move(t);
            found.reset();
        } else if (auto own = std::dynamic_pointer_cast<tls::Conn>(c)) {
            state = own->State();
            tlsConn.reset();
            found = std::make_shared<tlsLayer<tls::Conn>>(std::move(own));
        } else if (auto layer = std::dynamic_pointer_cast<SecureLayer>(c)) {
            state.reset();
            tlsConn.reset();
            found = std::move(layer);
        }
        if (!c->ReaderReplaceable()) break;
        c = c->Upstream();
    }
    if (!found && !tlsConn) {
        const net::Conn& kind = *secure;
        log::Warnln("vision: not a valid supported TLS connection: %s", typeid(kind).name());
        return ErrNoSecureLayer;
    }
    if (state) {
        if (!state->HandshakeComplete) {
            const net::Conn& kind = *secure;
            log::Warnln("vision: TLS connection not handshake complete: %s", typeid(kind).name());
        } else if (state->Version != stdtls::VersionTLS13) {
            return ErrNotTLS13;
        }
    }
    if (tlsConn) found = std::make_shared<tlsLayer<stdtls::Conn>>(std::move(tlsConn));
    return found;
}

// The sum of the headroom the chain from c asks for.
std::pair<size_t, size_t> chainHeadroom(net::ConnPtr c) {
    size_t front = 0, rear = 0;
    for (int i = 0; c && i < net::kMaxChain; ++i) {
        if (auto* e = dynamic_cast<net::ExtendedConn*>(c.get())) {
            front += e->FrontHeadroom();
            rear += e->RearHeadroom();
        }
        c = c->Upstream();
    }
    return {front, rear};
}

class visionConn final : public net::ExtendedConn, public net::EarlyDataConn, public net::LaterReplaceable {
  public:
    visionConn(net::ConnPtr conn, std::shared_ptr<SecureLayer> layer, const UUIDBytes& uuid)
        : conn_(net::NewExtendedConn(std::move(conn))),
          layer_(std::move(layer)),
          netConn_(net::NewExtendedConn(layer_->BelowConn())),
          uuid_(uuid) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        buf::Buffer b = buf::Buffer::With(p);
        Error err = co_await ReadBuffer(b);
        co_return net::IoResult{b.Len(), err};
    }

    Task<Error> ReadBuffer(buf::Buffer& b) override;

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (!writeFilter_) co_return co_await writer().Write(p);
        // Framing needs room around the bytes.
        buf::Buffer b = buf::Buffer::NewSize(kHeaderUUID + p.size() + kMaxPadding);
        b.Reserve(kHeaderUUID);
        if (!p.empty()) std::memcpy(b.Extend(p.size()).data(), p.data(), p.size());
        Error err = co_await WriteBuffer(b);
        if (err) co_return net::IoResult{0, err};
        co_return net::IoResult{p.size(), Error()};
    }

    Task<Error> WriteBuffer(buf::Buffer& b) override;

    size_t FrontHeadroom() const override {
        size_t n = readFilterUUID_ || sendUUID_ ? kHeaderUUID : kHeader;
        if (writeFilter_) n += excess().first;
        return n;
    }
    size_t RearHeadroom() const override { return kMaxPadding + (writeFilter_ ? excess().second : 0); }
    bool NeedHandshake() const override { return sendUUID_; }

    net::ConnPtr Upstream() const override {
        return writeDirect_ || readLastCommand_ == kCommandDirect ? net::ConnPtr(netConn_)
                                                                  : net::ConnPtr(conn_);
    }
    bool ReaderReplaceable() const override {
        return !readProcess_ && readLastCommand_ == kCommandDirect && spill_.IsNull();
    }
    bool WriterReplaceable() const override { return writeDirect_; }
    bool ReaderPossiblyReplaceable() const override { return readProcess_; }
    bool WriterPossiblyReplaceable() const override { return writeFilter_; }

    Task<Error> WaitReadable() override {
        if (!spill_.IsNull()) co_return Error();
        if (readLastCommand_ == kCommandDirect) {
            // Past the last frame the next bytes come raw from below: nothing of the outer layer may
            // read them, so the hand-over runs at the next read.
            if (readProcess_ && readRemainingContent_ == 0 && readRemainingPadding_ == 0) co_return Error();
            if (!readProcess_) co_return co_await netConn_->WaitReadable();
        }
        co_return co_await conn_->WaitReadable();
    }

    Error Close() override { return direct() ? netConn_->Close() : conn_->Close(); }
    // After the switch the outer layer must send nothing more (its close_notify would reach the
    // peer's inner stream), so the half-close goes to the transport.
    Error CloseWrite() override {
        net::HalfClose(writeDirect_ ? netConn_ : conn_);
        return Error();
    }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }

  private:
    bool direct() const { return (!readProcess_ && readLastCommand_ == kCommandDirect) || writeDirect_; }
    net::ExtendedConn& reader() {
        return !readProcess_ && readLastCommand_ == kCommandDirect ? *netConn_ : *conn_;
    }
    net::ExtendedConn& writer() { return writerSwitched_ ? *netConn_ : *conn_; }

    std::pair<size_t, size_t> excess() const {
        auto [netFront, netRear] = chainHeadroom(netConn_);
        auto [front, rear] = chainHeadroom(conn_);
        return {netFront > front ? netFront - front : 0, netRear > rear ? netRear - rear : 0};
    }

    void filterTLS(std::span<const uint8_t> b);
    // Frames the buffer's content in place: header in front, padding behind.
    void applyPadding(buf::Buffer& b, uint8_t command, bool longPadding);
    Task<Error> writePiece(buf::Buffer& piece, bool& padding);
    size_t moveSpill(buf::Buffer& b);

    net::ExtendedConnPtr conn_;
    std::shared_ptr<SecureLayer> layer_;
    net::ExtendedConnPtr netConn_;
    UUIDBytes uuid_;

    // The TLS filter, shared by the reading and the writing task.
    mutable std::mutex filterMu_;  // guards the fields up to cipher_
    int packetsToFilter_ = kPacketsToFilter;
    bool isTLS_ = false;
    bool isTLS12orAbove_ = false;
    bool enableXTLS_ = false;
    uint16_t remainingServerHello_ = 0;
    uint16_t cipher_ = 0;

    // Reading side only.
    buf::Buffer spill_;  // content read that did not fit the caller's buffer
    size_t readRemainingContent_ = 0;
    size_t readRemainingPadding_ = 0;
    bool readProcess_ = true;
    bool readFilterUUID_ = true;
    uint8_t readLastCommand_ = kCommandContinue;

    // Writing side only.
    bool writeFilter_ = true;
    bool writeDirect_ = false;
    bool writerSwitched_ = false;  // writes go to netConn_
    bool sendUUID_ = true;
};

void visionConn::filterTLS(std::span<const uint8_t> b) {
    std::lock_guard lock(filterMu_);
    if (packetsToFilter_ <= 0) return;
    --packetsToFilter_;
    const ptrdiff_t L = ptrdiff_t(b.size());
    ptrdiff_t i = find(b, kServerHandshakeStart);
    if (i >= 0) {
        if (L > i + 5 && startsWith(b, kServerHandshakeStart)) {
            isTLS_ = true;
            if (b[5] == 2) {  // ServerHello
                remainingServerHello_ = uint16_t((uint16_t(b[i + 3]) << 8 | b[i + 4]) + 5);
                isTLS12orAbove_ = true;
                if (L - i >= 79 && remainingServerHello_ >= 79) {
                    const ptrdiff_t sessionIdLen = b[i + 43];
                    if (L >= i + sessionIdLen + 46)
                        cipher_ =
                            uint16_t(uint16_t(b[i + 44 + sessionIdLen]) << 8 | b[i + 45 + sessionIdLen]);
                }
            }
        }
    } else {
        i = find(b, kClientHandshakeStart);
        if (i >= 0 && L > i + 5 && b[i + 5] == 1) isTLS_ = true;  // ClientHello
    }
    if (remainingServerHello_ > 0) {
        const ptrdiff_t j = std::max<ptrdiff_t>(i, 0);
        ptrdiff_t end = j + remainingServerHello_;
        if (end > L) {
            remainingServerHello_ = uint16_t(remainingServerHello_ - (L - j));
            end = L;
        } else {
            remainingServerHello_ = 0;
        }
        if (j < end && find(b.subspan(size_t(j), size_t(end - j)), kTLS13SupportedVersions) >= 0) {
            std::string_view name = suiteName(cipher_);
            enableXTLS_ = !name.empty() && cipher_ != kTLS_AES_128_CCM_8_SHA256;
            log::Debugln("XTLS Vision found TLS 1.3, packetLength=%d\xef\xbc\x8c CipherSuite=%s", int(L),
                         std::string(name));
            packetsToFilter_ = 0;
            return;
        }
        if (remainingServerHello_ == 0) {
            log::Debugln("XTLS Vision found TLS 1.2, packetLength=%d", int(L));
            packetsToFilter_ = 0;
            return;
        }
        log::Debugln(
            "XTLS Vision found inconclusive server hello, packetLength=%d, remainingServerHelloBytes=%d",
            int(L), int(remainingServerHello_));
    }
    if (packetsToFilter_ <= 0) log::Debugln("XTLS Vision stop filtering");
}

void visionConn::applyPadding(buf::Buffer& b, uint8_t command, bool longPadding) {
    const size_t content = b.Len();
    size_t padding = 0;
    if (content < 900) padding = longPadding ? randomBelow(500) + 900 - content : randomBelow(256);
    std::span<uint8_t> h = b.ExtendHeader(kHeader);
    h[0] = command;
    h[1] = uint8_t(content >> 8);
    h[2] = uint8_t(content);
    h[3] = uint8_t(padding >> 8);
    h[4] = uint8_t(padding);
    if (sendUUID_) {
        std::span<uint8_t> id = b.ExtendHeader(uuid_.size());
        std::memcpy(id.data(), uuid_.data(), uuid_.size());
        sendUUID_ = false;
    }
    if (padding) std::memset(b.Extend(padding).data(), 0, padding);
    log::Debugln("XTLS Vision write padding: command=%d, payloadLen=%d, paddingLen=%d", int(command),
                 int(content), int(padding));
}

// Frames one piece (while `padding` holds) and writes it; after a command 2 the writes go below.
Task<Error> visionConn::writePiece(buf::Buffer& piece, bool& padding) {
    uint8_t command = kCommandContinue;
    bool switchBelow = false;
    if (padding) {
        bool longPadding;
        {
            std::lock_guard lock(filterMu_);
            longPadding = isTLS_;
            if (isTLS_ && piece.Len() > 6 && startsWith(piece.Bytes(), kApplicationDataStart)) {
                command = enableXTLS_ ? kCommandDirect : kCommandEnd;
                padding = false;
            } else if (!isTLS12orAbove_ && packetsToFilter_ <= 1) {
                command = kCommandEnd;
                padding = false;
            }
        }
        if (!padding) {
            writeFilter_ = false;
            if (command == kCommandDirect) {
                writeDirect_ = true;
                switchBelow = true;
            }
        }
        // Room for the frame: the buffers the copier hands over have it, others are copied once.
        if (piece.Start() < kHeaderUUID || piece.FreeLen() < kMaxPadding) {
            buf::Buffer roomy = buf::Buffer::NewSize(kHeaderUUID + piece.Len() + kMaxPadding);
            roomy.Reserve(kHeaderUUID);
            if (!piece.IsEmpty())
                std::memcpy(roomy.Extend(piece.Len()).data(), piece.Bytes().data(), piece.Len());
            piece = std::move(roomy);
        }
        applyPadding(piece, command, longPadding);
    }
    Error err = co_await writer().WriteBuffer(piece);
    if (switchBelow) {
        writerSwitched_ = true;
        log::Debugln("XTLS Vision direct write start");
    }
    co_return err;
}

Task<Error> visionConn::WriteBuffer(buf::Buffer& b) {
    if (!writeFilter_) co_return co_await writer().WriteBuffer(b);
    if (b.IsEmpty()) {
        // A side with nothing to say yet still sends its id and a padded first frame.
        if (b.Start() < kHeaderUUID || b.FreeLen() < kMaxPadding) {
            b = buf::Buffer::NewSize(kHeaderUUID + kMaxPadding);
            b.Reserve(kHeaderUUID);
        }
        applyPadding(b, kCommandContinue, true);
        co_return co_await writer().WriteBuffer(b);
    }
    filterTLS(b.Bytes());
    bool padding = true;
    // Long writes go in pieces below one frame's limit, cut where a record starts when one does.
    while (b.Len() >= kPiece) {
        std::span<const uint8_t> rest = b.Bytes();
        ptrdiff_t k = findLast(rest.first(kPiece + 1), kApplicationDataStart);
        if (k < ptrdiff_t(kHeaderUUID) || k > ptrdiff_t(kPiece)) k = 4096;
        buf::Buffer piece = buf::Buffer::NewSize(kHeaderUUID + size_t(k) + kMaxPadding);
        piece.Reserve(kHeaderUUID);
        std::memcpy(piece.Extend(size_t(k)).data(), rest.data(), size_t(k));
        b.Advance(size_t(k));
        if (Error err = co_await writePiece(piece, padding)) {
            b.Release();
            co_return err;
        }
    }
    co_return co_await writePiece(b, padding);
}

size_t visionConn::moveSpill(buf::Buffer& b) {
    const size_t n = std::min(spill_.Len(), b.FreeLen());
    if (n) {
        std::memcpy(b.Extend(n).data(), spill_.Bytes().data(), n);
        spill_.Advance(n);
    }
    if (spill_.IsEmpty()) spill_ = buf::Buffer();
    return n;
}

Task<Error> visionConn::ReadBuffer(buf::Buffer& b) {
    for (;;) {
        if (!spill_.IsNull()) {
            moveSpill(b);
            co_return Error();
        }
        if (!readProcess_) co_return co_await reader().ReadBuffer(b);
        if (readRemainingContent_ > 0) {
            // Below a whole record: a TLS stack given room for one may read past the last frame.
            const size_t want =
                std::min({readRemainingContent_, std::max(b.FreeLen(), kReadChunk), kMaxContentRead});
            if (b.FreeLen() >= want) {
                net::IoResult r = co_await conn_->Read(b.FreeBytes().first(want));
                std::span<uint8_t> got = b.Extend(r.n);
                readRemainingContent_ -= r.n;
                if (r.n) filterTLS(got);
                co_return r.err;
            }
            spill_ = buf::Buffer::NewSize(want);
            net::IoResult r = co_await conn_->Read(spill_.FreeBytes().first(want));
            readRemainingContent_ -= r.n;
            if (r.n == 0) {
                spill_ = buf::Buffer();
                co_return r.err;
            }
            filterTLS(spill_.Extend(r.n));
            moveSpill(b);
            co_return Error();  // a failure shows at the next read
        }
        while (readRemainingPadding_ > 0) {
            uint8_t sink[512];
            const size_t n = std::min(readRemainingPadding_, sizeof sink);
            if (net::IoResult r = co_await net::ReadFull(*conn_, {sink, n}); r.err) co_return r.err;
            readRemainingPadding_ -= n;
        }
        switch (readLastCommand_) {
            case kCommandContinue: {
                uint8_t h[kHeaderUUID];
                const size_t size = readFilterUUID_ ? kHeaderUUID : kHeader;
                if (net::IoResult r = co_await net::ReadFull(*conn_, {h, size}); r.err) co_return r.err;
                const uint8_t* p = h;
                if (readFilterUUID_) {
                    readFilterUUID_ = false;
                    if (!std::equal(uuid_.begin(), uuid_.end(), h)) {
                        utils::UUID got;
                        std::copy(h, h + 16, got.bytes.begin());
                        log::Errorln("XTLS Vision server responded unknown UUID: %s", got.String());
                        co_return gofmt::Errorf("XTLS Vision server responded unknown UUID: %s",
                                                got.String());
                    }
                    p += 16;
                }
                readLastCommand_ = p[0];
                readRemainingContent_ = size_t(p[1]) << 8 | p[2];
                readRemainingPadding_ = size_t(p[3]) << 8 | p[4];
                log::Debugln("XTLS Vision read padding: command=%d, payloadLen=%d, paddingLen=%d",
                             int(readLastCommand_), int(readRemainingContent_), int(readRemainingPadding_));
                continue;
            }
            case kCommandEnd:
                // Without read-ahead every record costs two reads below (header, then body).
                layer_->ResumeReadAhead();
                readProcess_ = false;
                continue;
            case kCommandDirect: {
                // What the secure layer still holds comes first, then the transport below.
                const bool handed = layer_->PendingInput() > 0 || layer_->PendingRawInput() > 0;
                if (layer_->PendingInput() > 0) {
                    b.Extend(layer_->TakeInput(b.FreeBytes()));
                    if (layer_->PendingInput() > 0) co_return Error();
                }
                if (layer_->PendingRawInput() > 0) {
                    b.Extend(layer_->TakeRawInput(b.FreeBytes()));
                    if (layer_->PendingRawInput() > 0) co_return Error();
                }
                readProcess_ = false;
                log::Debugln("XTLS Vision direct read start");
                if (handed) co_return Error();
                continue;
            }
            default:
                log::Debugln("XTLS Vision read unknown command: %d", int(readLastCommand_));
                co_return gofmt::Errorf("XTLS Vision read unknown command: %d", int(readLastCommand_));
        }
    }
}

}  // namespace

Result<net::ConnPtr> NewConn(net::ConnPtr conn, const net::ConnPtr& secure, const UUIDBytes& uuid) {
    Result<std::shared_ptr<SecureLayer>> layer = findLayer(secure);
    if (!layer) return layer.Err();
    return net::ConnPtr(std::make_shared<visionConn>(std::move(conn), std::move(*layer), uuid));
}

}  // namespace core::vision
