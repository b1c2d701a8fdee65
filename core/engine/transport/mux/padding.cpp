// The padding layer: the first frames each way are [content length][padding length][content][padding]
// (big-endian 16-bit lengths); after them the bytes pass unchanged.

#include <algorithm>
#include <random>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/mux/mux.h"
#include "core/engine/transport/mux/session.h"

namespace core::mux {
namespace {

// Counted separately for reading and writing. Nothing in the byte stream marks the switch to plain
// bytes, so both ends must use the same number.
constexpr int kPaddedFrames = 16;
constexpr size_t kMaxPadding = 256;

// Reading and writing each keep their own frame state, so one of each may be in progress together.
// Two overlapping reads would corrupt content_ and padding_, and two overlapping writes could put
// their frames out of order.
class PaddingConn final : public net::Conn {
  public:
    explicit PaddingConn(net::ConnPtr conn) : conn_(std::move(conn)) {}

    Task<net::IoResult> Read(std::span<uint8_t> p) override {
        for (;;) {
            // The order of these checks follows the frame layout: finish the content, drop the
            // padding, then look for another header. A frame with no content falls through to its
            // padding and the loop goes on, so it never surfaces as an empty read.
            if (content_ > 0) {
                net::IoResult r = co_await conn_->Read(p.first(std::min(p.size(), content_)));
                content_ -= r.n;
                // The header promised more content, so an end here is a truncation and must not
                // look like a normal end of stream.
                if (r.err && r.n == 0 && errors::Is(r.err, errors::ErrEOF)) r.err = errors::ErrUnexpectedEOF;
                co_return r;
            }
            if (padding_ > 0) {
                uint8_t scratch[kMaxPadding];
                net::IoResult r = co_await net::ReadFull(*conn_, std::span(scratch, padding_));
                padding_ = 0;
                if (r.err) co_return net::IoResult{0, Truncated(r.err)};
            }
            // The count rises when a header is read, so the last padded frame still has its
            // content and padding taken above before reads pass straight through.
            if (readFrames_ >= kPaddedFrames) co_return co_await conn_->Read(p);
            uint8_t h[4];
            net::IoResult r = co_await net::ReadFull(*conn_, h);
            // An end before any header byte falls between frames and stays a plain EOF; one after
            // 1 to 3 bytes is a truncation.
            if (r.err) co_return net::IoResult{0, r.n ? Truncated(r.err) : r.err};
            readFrames_++;
            content_ = detail::Be16(h);
            padding_ = detail::Be16(h + 2);
            if (padding_ > kMaxPadding) co_return net::IoResult{0, detail::ProtocolError("padding too long")};
        }
    }

    Task<net::IoResult> Write(std::span<const uint8_t> p) override {
        if (writeFrames_ >= kPaddedFrames) co_return co_await conn_->Write(p);
        size_t done = 0;
        while (done < p.size() && writeFrames_ < kPaddedFrames) {
            // Leaves room for the header and the largest padding, so a whole frame fits one
            // buffer. Ten bytes with 3 of padding go out as 00 0a 00 03, the content and three
            // zeros, 17 bytes in one write.
            size_t n = std::min(p.size() - done, buf::kBufferSize - 4 - kMaxPadding);
            size_t pad = std::uniform_int_distribution<size_t>(0, kMaxPadding - 1)(rng_);
            buf::Buffer frame = buf::Buffer::New();
            std::span<uint8_t> h = frame.Extend(4);
            detail::PutBe16(h.data(), uint16_t(n));
            detail::PutBe16(h.data() + 2, uint16_t(pad));
            frame.Write(p.subspan(done, n));
            std::ranges::fill(frame.Extend(pad), 0);
            writeFrames_++;
            net::IoResult r = co_await conn_->Write(frame.Bytes());
            // Reports only content from frames fully written before this one; header and padding
            // bytes never enter the count.
            if (r.err) co_return net::IoResult{done, r.err};
            done += n;
        }
        // The last padded frame was sent within this call, so the remainder goes out plain.
        if (done < p.size()) {
            net::IoResult r = co_await conn_->Write(p.subspan(done));
            co_return net::IoResult{done + r.n, r.err};
        }
        co_return net::IoResult{done, Error()};
    }

    Error Close() override { return conn_->Close(); }
    Error CloseWrite() override { return conn_->CloseWrite(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    net::ConnPtr Upstream() const override { return conn_; }
    runtime::Loop* Home() const override { return conn_->Home(); }

  private:
    static Error Truncated(Error err) {
        return errors::Is(err, errors::ErrEOF) ? errors::ErrUnexpectedEOF : err;
    }

    net::ConnPtr conn_;
    size_t content_ = 0, padding_ = 0;  // left of the frame being read
    int readFrames_ = 0, writeFrames_ = 0;
    std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace

net::ConnPtr NewPaddingConn(net::ConnPtr conn) { return std::make_shared<PaddingConn>(std::move(conn)); }

}  // namespace core::mux
