/*
 * Presents a QUIC stream as a connection whose reads first hand out any stored prefix. Write and
 * Close coordinate through closed_ and writing_ under lock_, so a close can cut short a write in
 * progress.
 */
#include "core/engine/transport/tuic/types/stream_conn.h"

#include <cstring>

#include "core/engine/common/runtime/await.h"

namespace core::tuic_types {

runtime::Task<net::IoResult> quicStreamConn::Read(std::span<uint8_t> p) {
    if (prefixOff_ < prefix_.size()) {
        // A 10-byte prefix read with a 4-byte buffer comes out as 4, 4 and 2 bytes; the stream is
        // first read on the fourth call.
        size_t n = std::min(p.size(), prefix_.size() - prefixOff_);
        std::memcpy(p.data(), prefix_.data() + prefixOff_, n);
        prefixOff_ += n;
        if (prefixOff_ == prefix_.size()) {
            prefix_.clear();
            prefix_.shrink_to_fit();
            prefixOff_ = 0;
        }
        co_return net::IoResult{n, {}};
    }
    co_return co_await stream_->Read(p);
}

runtime::Task<net::IoResult> quicStreamConn::Write(std::span<const uint8_t> p) {
    {
        std::lock_guard g(lock_);
        if (closed_) co_return net::IoResult{0, net::ErrClosed};
        writing_ = true;
    }
    net::IoResult r = co_await stream_->Write(p);
    std::lock_guard g(lock_);
    writing_ = false;
    co_return r;
}

Error quicStreamConn::Close() {
    std::call_once(closeOnce_, [this] {
        {
            std::lock_guard g(lock_);
            closed_ = true;
            // A write in progress returns at once; the stream orders it before the end below.
            if (writing_) (void)stream_->SetWriteDeadline(std::chrono::steady_clock::now());
        }
        stream_->CancelRead(0);
        closeErr_ = stream_->Close();
        // Inside call_once, so repeated closes run the callback once.
        if (closeDeferFn_) closeDeferFn_();
    });
    return closeErr_;
}

}  // namespace core::tuic_types
