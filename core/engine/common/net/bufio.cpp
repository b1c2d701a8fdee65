/*
 * Puts memory in front of a connection, so that bytes can be looked at, put back or added and then
 * read in order. BufReader holds the unread bytes in buf_ from r_ up to w_ and keeps an error of
 * the source in err_ until the bytes that came before it are used up. BufferedConn reads through
 * such a reader and goes straight to the connection once the reader is dropped, while CachedConn
 * serves a given run of bytes first. Positions are kept across suspended reads without a lock, so
 * two reads on one reader must not overlap.
 */
#include "core/engine/common/net/bufio.h"

#include <cstring>
#include <limits>

#include "core/engine/common/runtime/await.h"

namespace core::net {

const Error ErrBufferFull = errors::Sentinel("bufio: buffer full");
const Error ErrNegativeCount = errors::Sentinel("bufio: negative count");
const Error ErrInvalidUnreadByte = errors::Sentinel("bufio: invalid use of UnreadByte");
const Error ErrReaderDropped = errors::Sentinel("bufio: reader dropped");

namespace {
// A source that keeps answering nothing is given up after this many reads.
constexpr int kMaxConsecutiveEmptyReads = 100;
}  // namespace

// Rounds up to a power of two, so 1500 gives 2048 and 2048 stays. Above the largest power that
// size_t holds, s itself is returned, as std::bit_ceil has no defined result there.
size_t GrowthSize(size_t s) {
    if (s <= 1) return 1;
    if (s > (std::numeric_limits<size_t>::max() >> 1) + 1) return s;
    return std::bit_ceil(s);
}

// A size of 0 becomes 1: without any room Fill would return at once, and ReadByte would call it
// for ever.
BufReader::BufReader(ConnPtr source, size_t size)
    : source_(std::move(source)), buf_(new uint8_t[size == 0 ? 1 : size]), size_(size == 0 ? 1 : size) {}

// size must be at least Buffered(). Views given out before, by Peek for one, point into the old
// memory and end here.
void BufReader::Replace(size_t size) {
    std::unique_ptr<uint8_t[]> next(new uint8_t[size]);
    size_t n = w_ - r_;
    if (n) std::memcpy(next.get(), buf_.get() + r_, n);
    buf_ = std::move(next);
    size_ = size;
    r_ = 0;
    w_ = n;
}

void BufReader::Consume(size_t n) {
    r_ += std::min(n, Buffered());
    // Forgets the last byte, so UnreadByte is refused until the next read sets it again.
    lastByte_ = -1;
}

Task<void> BufReader::Fill() {
    if (r_ > 0) {
        // Moves the unread bytes to the front to make room behind them. The ranges may overlap,
        // hence memmove, and earlier views into the buffer no longer show the same bytes.
        std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
        w_ -= r_;
        r_ = 0;
    }
    // A full buffer returns without reading and without an error, so callers that loop have to
    // test the size themselves.
    if (w_ >= size_) co_return;
    for (int i = kMaxConsecutiveEmptyReads; i > 0; --i) {
        IoResult res = co_await source_->Read({buf_.get() + w_, size_ - w_});
        w_ += std::min(res.n, size_ - w_);
        // Bytes that arrived together with the error are already counted, so they are delivered
        // ahead of it.
        if (res.err) {
            err_ = res.err;
            co_return;
        }
        if (res.n > 0) co_return;
    }
    err_ = errors::ErrNoProgress;
}

Task<IoResult> BufReader::Read(std::span<uint8_t> p) {
    if (p.empty()) {
        // An empty read reports a waiting error only when no bytes are held in front of it.
        if (Buffered() > 0) co_return IoResult{};
        co_return IoResult{0, TakeErr()};
    }
    if (r_ == w_) {
        if (err_) co_return IoResult{0, TakeErr()};
        if (p.size() >= size_) {
            // Large reads skip the buffer.
            IoResult res = co_await source_->Read(p);
            res.n = std::min(res.n, p.size());
            // These bytes never enter buf_, so the last one is noted from the caller's memory for
            // UnreadByte.
            if (res.n > 0) lastByte_ = p[res.n - 1];
            co_return res;
        }
        r_ = w_ = 0;
        IoResult res = co_await source_->Read({buf_.get(), size_});
        // An error that came along with data stays for the next call; this one returns the data.
        err_ = res.err;
        if (res.n == 0) co_return IoResult{0, TakeErr()};
        w_ = std::min(res.n, size_);
    }
    size_t n = std::min(p.size(), w_ - r_);
    std::memcpy(p.data(), buf_.get() + r_, n);
    r_ += n;
    lastByte_ = buf_[r_ - 1];
    co_return IoResult{n, {}};
}

Task<PeekResult> BufReader::Peek(int64_t n) {
    if (n < 0) co_return PeekResult{{}, ErrNegativeCount};
    // Fill may shift the buffer and overwrite what lies before r_, so a byte read earlier can no
    // longer be put back.
    lastByte_ = -1;
    auto want = static_cast<uint64_t>(n);
    while (Buffered() < want && Buffered() < size_ && !err_) co_await Fill();
    // More than the buffer can ever hold: with a size of 16, Peek(20) gives the bytes held, at
    // most 16, and ErrBufferFull. The buffer does not grow by itself; Grow has to be called first.
    if (want > size_) co_return PeekResult{BufferedBytes(), ErrBufferFull};
    Error err;
    size_t avail = Buffered();
    if (avail < want) {
        want = avail;
        err = TakeErr();
        if (!err) err = ErrBufferFull;
    }
    co_return PeekResult{{buf_.get() + r_, static_cast<size_t>(want)}, err};
}

Task<IoResult> BufReader::Discard(int64_t n) {
    if (n < 0) co_return IoResult{0, ErrNegativeCount};
    if (n == 0) co_return IoResult{};
    lastByte_ = -1;
    auto remain = static_cast<uint64_t>(n);
    for (;;) {
        size_t skip = Buffered();
        if (skip == 0) {
            co_await Fill();
            skip = Buffered();
        }
        skip = static_cast<size_t>(std::min<uint64_t>(skip, remain));
        r_ += skip;
        remain -= skip;
        // Tested before err_, so an error that came with the last bytes needed does not spoil this
        // call and waits for the next.
        if (remain == 0) co_return IoResult{static_cast<size_t>(n), {}};
        if (err_) co_return IoResult{static_cast<size_t>(n - remain), TakeErr()};
    }
}

Task<Result<uint8_t>> BufReader::ReadByte() {
    while (r_ == w_) {
        if (err_) co_return TakeErr();
        co_await Fill();
    }
    uint8_t c = buf_[r_++];
    lastByte_ = c;
    co_return c;
}

Error BufReader::UnreadByte() {
    // Refused when there is nothing to put back, or when unread bytes start at index 0 and leave
    // no place before them. An empty buffer at index 0 is fine: the byte becomes its only content.
    if (lastByte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte;
    if (r_ > 0) {
        --r_;
    } else {
        w_ = 1;
    }
    buf_[r_] = static_cast<uint8_t>(lastByte_);
    // Only one step back is possible between two reads.
    lastByte_ = -1;
    return {};
}

void BufReader::PrependData(std::span<const uint8_t> p) {
    size_t m = p.size();
    if (m == 0) return;
    lastByte_ = -1;
    // The space of bytes already read is reused where it is large enough: with r_ at 10, four
    // bytes go to 6 to 9 and nothing moves.
    if (r_ >= m) {
        r_ -= m;
        std::memcpy(buf_.get() + r_, p.data(), m);
        return;
    }
    size_t buffered = w_ - r_;
    size_t c = m + buffered;
    if (c > size_) {
        // For example 8 bytes before 10 unread ones in a buffer of 16 make 18, so the new size is
        // 32.
        size_t size = GrowthSize(c);
        std::unique_ptr<uint8_t[]> next(new uint8_t[size]);
        std::memcpy(next.get(), p.data(), m);
        if (buffered) std::memcpy(next.get() + m, buf_.get() + r_, buffered);
        buf_ = std::move(next);
        size_ = size;
    } else {
        // The unread bytes must move first, or the copy to the front would overwrite them. p must
        // not be a view into this buffer.
        std::memmove(buf_.get() + m, buf_.get() + r_, buffered);
        std::memcpy(buf_.get(), p.data(), m);
    }
    r_ = 0;
    w_ = c;
}

bool BufReader::AppendData(std::span<const uint8_t> p) {
    size_t m = p.size();
    size_t buffered = w_ - r_;
    if (size_ < buffered + m) Replace(GrowthSize(buffered + m));
    // The total fits, but perhaps not behind w_: with size 16, r_ 10 and w_ 14, adding 6 bytes
    // needs the 4 unread ones moved to the front. After Replace they are there already.
    if (size_ - w_ < m) {
        std::memmove(buf_.get(), buf_.get() + r_, buffered);
        r_ = 0;
        w_ = buffered;
    }
    if (m) std::memcpy(buf_.get() + w_, p.data(), m);
    w_ += m;
    return true;
}

void BufReader::Grow(size_t n) {
    if (size_ >= n) return;
    Replace(GrowthSize(n));
}

Task<IoResult> BufferedConn::Read(std::span<uint8_t> p) {
    // Not a coroutine itself: the inner task is passed on as it is.
    if (!r_) return conn_->Read(p);
    return r_->Read(p);
}

IoResult BufferedConn::TryRead(std::span<uint8_t> p) {
    // Held bytes go first and alone; the connection is asked only when there are none, so the
    // order of the stream is kept.
    if (!r_ || r_->Buffered() == 0) return conn_->TryRead(p);
    auto held = r_->BufferedBytes();
    size_t n = std::min(held.size(), p.size());
    std::memcpy(p.data(), held.data(), n);
    r_->Consume(n);
    return IoResult{n, {}};
}

Task<Error> BufferedConn::ReadBuffer(buf::Buffer& buffer) {
    if (r_ && r_->Buffered() > 0) {
        auto held = r_->BufferedBytes();
        size_t n = std::min(held.size(), buffer.FreeLen());
        std::memcpy(buffer.Extend(n).data(), held.data(), n);
        r_->Consume(n);
        co_return Error();
    }
    Error err = co_await conn_->ReadBuffer(buffer);
    co_return err;
}

buf::Buffer BufferedConn::ReadCached() {
    if (!r_) return {};
    if (r_->Buffered() > 0) {
        auto held = r_->BufferedBytes();
        r_->Consume(held.size());
        // A view of the reader's memory, not a copy. Consume only moves r_, so the bytes stay in
        // place, but the next call drops the reader, so the view must be done with by then.
        return buf::Buffer::As(held);
    }
    r_.reset();
    return {};
}

Task<PeekResult> BufferedConn::Peek(int64_t n) {
    peeked_ = true;
    // The error is passed as a parameter because a coroutine keeps its parameters in its frame. A
    // capture would belong to the lambda object, which is gone at the end of this statement.
    if (!r_) return [](Error err) -> Task<PeekResult> { co_return PeekResult{{}, err}; }(ErrReaderDropped);
    return r_->Peek(n);
}

Task<IoResult> BufferedConn::Discard(int64_t n) {
    if (!r_) return [](Error err) -> Task<IoResult> { co_return IoResult{0, err}; }(ErrReaderDropped);
    return r_->Discard(n);
}

Task<Result<uint8_t>> BufferedConn::ReadByte() {
    if (!r_) return [](Error err) -> Task<Result<uint8_t>> { co_return err; }(ErrReaderDropped);
    return r_->ReadByte();
}

Error BufferedConn::UnreadByte() { return r_ ? r_->UnreadByte() : ErrReaderDropped; }

void BufferedConn::PrependData(std::span<const uint8_t> p) {
    // Bytes can be put back even after the reader was dropped: a new one is made over the same
    // connection.
    if (!r_) r_ = std::make_shared<BufReader>(conn_);
    r_->PrependData(p);
}

bool BufferedConn::AppendData(std::span<const uint8_t> p) {
    if (!r_) r_ = std::make_shared<BufReader>(conn_);
    return r_->AppendData(p);
}

void BufferedConn::Grow(size_t n) {
    if (r_) r_->Grow(n);
}

BufferedConnPtr NewBufferedConn(ConnPtr conn) {
    // A connection that is already buffered is returned as it is. A second buffer on top would
    // hold bytes that the first one's users cannot see.
    if (auto b = std::dynamic_pointer_cast<BufferedConn>(conn)) return b;
    auto ext = NewExtendedConn(conn);
    // Reader and wrapper share one ext, so the stream goes on at the right place when the wrapper
    // later reads without the reader.
    return std::make_shared<BufferedConn>(ext, std::make_shared<BufReader>(ext), false);
}

ConnPtr WarpConnWithBioReader(ConnPtr conn, BufReaderPtr reader) {
    // A reader that holds nothing adds nothing, so the connection is returned unwrapped, as it is
    // when it already reads through this same reader.
    if (!reader || reader->Buffered() == 0) return conn;
    if (auto b = std::dynamic_pointer_cast<BufferedConn>(conn); b && b->Reader() == reader) return conn;
    return std::make_shared<BufferedConn>(NewExtendedConn(conn), std::move(reader), true);
}

Task<IoResult> CachedConn::Read(std::span<uint8_t> p) {
    // One call gives either cached bytes or fresh ones, never both, so it does not wait on the
    // connection while cached data is left.
    if (off_ < data_.size()) {
        size_t n = std::min(p.size(), data_.size() - off_);
        std::memcpy(p.data(), data_.data() + off_, n);
        off_ += n;
        co_return IoResult{n, {}};
    }
    IoResult res = co_await conn_->Read(p);
    co_return res;
}

Task<Error> CachedConn::ReadBuffer(buf::Buffer& buffer) {
    if (off_ < data_.size()) {
        size_t n = buffer.Write({data_.data() + off_, data_.size() - off_});
        off_ += n;
        co_return Error();
    }
    Error err = co_await conn_->ReadBuffer(buffer);
    co_return err;
}

buf::Buffer CachedConn::ReadCached() {
    if (off_ < data_.size()) {
        std::span<uint8_t> rest{data_.data() + off_, data_.size() - off_};
        // Marks everything as read, so later reads go to the connection, while data_ itself stays
        // for the view being returned. The call after this one frees it.
        off_ = data_.size();
        return buf::Buffer::As(rest);
    }
    // The view handed out last time is no longer in use.
    std::vector<uint8_t>().swap(data_);
    off_ = 0;
    return {};
}

ConnPtr NewCachedConn(ConnPtr conn, std::vector<uint8_t> data) {
    return std::make_shared<CachedConn>(NewExtendedConn(std::move(conn)), std::move(data));
}

}  // namespace core::net
