// The Snappy framing format over a stream: a stream identifier, then chunks of at most 64 KiB of
// input, compressed or stored, each with the masked CRC-32C of its input.

#include <array>
#include <cstring>

#include <snappy.h>

#include "core/engine/common/runtime/await.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/transport/kcptun/kcptun.h"

namespace core::kcptun {

namespace {

constexpr uint8_t kChunkCompressed = 0x00, kChunkUncompressed = 0x01, kChunkPadding = 0xfe, kChunkStreamID = 0xff;
constexpr size_t kMaxBlock = 65536;
constexpr uint8_t kStreamID[10] = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};

const std::array<uint32_t, 256>& CrcTable() {
    static const std::array<uint32_t, 256> t = [] {
        std::array<uint32_t, 256> out{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            out[i] = c;
        }
        return out;
    }();
    return t;
}

// CRC-32C, masked as the framing format stores it.
uint32_t MaskedCrc(const uint8_t* p, size_t n) {
    const auto& t = CrcTable();
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) c = t[(c ^ p[i]) & 0xff] ^ (c >> 8);
    c = ~c;
    return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

const Error ErrCorrupt = errors::Sentinel("snappy: corrupt input");

class CompStream final : public net::Conn {
  public:
    explicit CompStream(net::ConnPtr conn) : conn_(std::move(conn)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        while (off_ == decoded_.size()) {
            Error err = co_await NextChunk();
            if (err) co_return net::IoResult{0, err};
        }
        size_t n = std::min(p.size(), decoded_.size() - off_);
        std::memcpy(p.data(), decoded_.data() + off_, n);
        off_ += n;
        co_return net::IoResult{n, Error()};
    }

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        out_.clear();
        if (!wroteHeader_) {
            out_.insert(out_.end(), kStreamID, kStreamID + sizeof kStreamID);
            wroteHeader_ = true;
        }
        for (size_t at = 0; at < p.size(); at += kMaxBlock) {
            std::span<const uint8_t> block = p.subspan(at, std::min(kMaxBlock, p.size() - at));
            const size_t start = out_.size();
            out_.resize(start + 8 + snappy::MaxCompressedLength(block.size()));
            size_t clen = 0;
            snappy::RawCompress(reinterpret_cast<const char*>(block.data()), block.size(),
                                reinterpret_cast<char*>(out_.data() + start + 8), &clen);
            uint8_t type = kChunkCompressed;
            if (clen >= block.size() - block.size() / 8) {
                // Not worth it: stored as is.
                type = kChunkUncompressed;
                clen = block.size();
                std::memcpy(out_.data() + start + 8, block.data(), block.size());
            }
            const uint32_t chunkLen = uint32_t(clen + 4);
            out_[start] = type;
            out_[start + 1] = uint8_t(chunkLen);
            out_[start + 2] = uint8_t(chunkLen >> 8);
            out_[start + 3] = uint8_t(chunkLen >> 16);
            PutLe32(out_.data() + start + 4, MaskedCrc(block.data(), block.size()));
            out_.resize(start + 8 + clen);
        }
        net::IoResult r = co_await conn_->Write(out_);
        if (r.err) co_return net::IoResult{0, r.err};
        co_return net::IoResult{p.size(), Error()};
    }

    Error Close() override { return conn_->Close(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }

  private:
    Task<Error> NextChunk() {
        uint8_t h[4];
        net::IoResult r = co_await net::ReadFull(*conn_, h);
        if (r.err) co_return r.err;
        const size_t len = size_t(h[1]) | size_t(h[2]) << 8 | size_t(h[3]) << 16;
        // The largest legal chunk is a compressed 64 KiB block with its checksum.
        if (len > snappy::MaxCompressedLength(kMaxBlock) + 4) co_return ErrCorrupt;
        chunk_.resize(len);
        r = co_await net::ReadFull(*conn_, chunk_);
        if (r.err) co_return r.err == errors::ErrEOF ? errors::ErrUnexpectedEOF : r.err;
        decoded_.clear();
        off_ = 0;
        const uint8_t type = h[0];
        if (type == kChunkStreamID) {
            if (len != 6 || std::memcmp(chunk_.data(), kStreamID + 4, 6) != 0) co_return ErrCorrupt;
            sawStreamID_ = true;
            co_return Error();
        }
        if (!sawStreamID_) co_return ErrCorrupt;
        if (type == kChunkCompressed || type == kChunkUncompressed) {
            if (len < 4) co_return ErrCorrupt;
            const uint32_t want = Le32(chunk_.data());
            const char* body = reinterpret_cast<const char*>(chunk_.data() + 4);
            if (type == kChunkCompressed) {
                size_t n = 0;
                if (!snappy::GetUncompressedLength(body, len - 4, &n) || n > kMaxBlock) co_return ErrCorrupt;
                decoded_.resize(n);
                if (!snappy::RawUncompress(body, len - 4, reinterpret_cast<char*>(decoded_.data())))
                    co_return ErrCorrupt;
            } else {
                if (len - 4 > kMaxBlock) co_return ErrCorrupt;
                decoded_.assign(chunk_.begin() + 4, chunk_.end());
            }
            if (MaskedCrc(decoded_.data(), decoded_.size()) != want) co_return ErrCorrupt;
            co_return Error();
        }
        // Padding and the skippable range are ignored; the reserved unskippable ones are errors.
        if (type == kChunkPadding || type >= 0x80) co_return Error();
        co_return ErrCorrupt;
    }

    net::ConnPtr conn_;
    std::vector<uint8_t> out_, chunk_, decoded_;
    size_t off_ = 0;
    bool wroteHeader_ = false, sawStreamID_ = false;
};

}  // namespace

net::ConnPtr NewCompStream(net::ConnPtr conn) { return std::make_shared<CompStream>(std::move(conn)); }

}  // namespace core::kcptun
