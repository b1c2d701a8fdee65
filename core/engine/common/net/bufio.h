#pragma once

// Buffered reading over a connection: look at bytes without consuming them, put bytes back, and
// hand buffered bytes over in one piece. BufferedConn wraps every inbound TCP connection; CachedConn
// replays bytes read elsewhere before the rest of the stream.

#include <cstdint>
#include <memory>
#include <span>

#include "core/engine/common/buf/buf.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/extended.h"
#include "core/engine/common/runtime/await.h"

namespace core::net {

extern const Error ErrBufferFull;         // "bufio: buffer full"
extern const Error ErrNegativeCount;      // "bufio: negative count"
extern const Error ErrInvalidUnreadByte;  // "bufio: invalid use of UnreadByte"
extern const Error ErrReaderDropped;      // "bufio: reader dropped"

inline constexpr size_t kDefaultBufferedSize = 4096;

struct PeekResult {
    std::span<const uint8_t> data;  // valid until the next operation on the reader
    Error err;
};

// A read buffer over a source connection. Invariant: buffered bytes are delivered before any byte
// read from the source later. Serves one reader at a time.
class BufReader {
  public:
    explicit BufReader(ConnPtr source, size_t size = kDefaultBufferedSize);

    Task<IoResult> Read(std::span<uint8_t> p);
    Task<PeekResult> Peek(int64_t n);
    Task<IoResult> Discard(int64_t n);
    Task<Result<uint8_t>> ReadByte();
    Error UnreadByte();
    size_t Buffered() const { return w_ - r_; }
    size_t Size() const { return size_; }

    // Puts p in front of the buffered bytes.
    void PrependData(std::span<const uint8_t> p);
    // Adds p behind the buffered bytes.
    bool AppendData(std::span<const uint8_t> p);
    // Makes the buffer at least n bytes long.
    void Grow(size_t n);

    // The buffered bytes, and consuming them without copying.
    std::span<uint8_t> BufferedBytes() const { return {buf_.get() + r_, w_ - r_}; }
    void Consume(size_t n);
    const ConnPtr& Source() const { return source_; }

  private:
    Task<void> Fill();
    Error TakeErr() { return std::exchange(err_, Error()); }
    void Replace(size_t size);

    ConnPtr source_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t size_ = 0;
    size_t r_ = 0, w_ = 0;
    Error err_;
    int lastByte_ = -1;
};
using BufReaderPtr = std::shared_ptr<BufReader>;

// The growth size for a buffer that must hold s bytes: the next power of two.
size_t GrowthSize(size_t s);

class BufferedConn final : public ExtendedConn, public CachedReader {
  public:
    BufferedConn(ExtendedConnPtr conn, BufReaderPtr reader, bool peeked)
        : conn_(std::move(conn)), r_(std::move(reader)), peeked_(peeked) {}

    Task<IoResult> Read(std::span<uint8_t> p) override;
    // What the buffer holds, else what the connection below has now.
    IoResult TryRead(std::span<uint8_t> p) override;
    Task<IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override { return conn_->WriteBuffer(buffer); }
    Error Close() override { return conn_->Close(); }
    AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
    ConnPtr Upstream() const override { return conn_; }
    bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
    bool WriterReplaceable() const override { return true; }
    buf::Buffer ReadCached() override;

    Task<PeekResult> Peek(int64_t n);
    bool Peeked() const { return peeked_; }
    void ResetPeeked() { peeked_ = false; }
    Task<IoResult> Discard(int64_t n);
    Task<Result<uint8_t>> ReadByte();
    Error UnreadByte();
    size_t Buffered() const { return r_ ? r_->Buffered() : 0; }
    // The buffered reader, for parsers that read headers through it; null once dropped.
    const BufReaderPtr& Reader() const { return r_; }

    void PrependData(std::span<const uint8_t> p);
    bool AppendData(std::span<const uint8_t> p);
    void Grow(size_t n);

  private:
    ExtendedConnPtr conn_;
    BufReaderPtr r_;  // null once ReadCached has dropped it
    bool peeked_;
};
using BufferedConnPtr = std::shared_ptr<BufferedConn>;

// A BufferedConn is returned unchanged; any other connection gets a 4096-byte read buffer.
BufferedConnPtr NewBufferedConn(ConnPtr conn);
// Keeps the bytes a parser's reader took from conn in front of the stream. The reader's source
// should be conn.
ConnPtr WarpConnWithBioReader(ConnPtr conn, BufReaderPtr reader);

class CachedConn final : public ExtendedConn, public CachedReader {
  public:
    CachedConn(ExtendedConnPtr conn, std::vector<uint8_t> data)
        : conn_(std::move(conn)), data_(std::move(data)) {}

    Task<IoResult> Read(std::span<uint8_t> p) override;
    Task<IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Task<Error> ReadBuffer(buf::Buffer& buffer) override;
    Task<Error> WriteBuffer(buf::Buffer& buffer) override { return conn_->WriteBuffer(buffer); }
    Error Close() override { return conn_->Close(); }
    AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(Deadline t) override { return conn_->SetWriteDeadline(t); }
    ConnPtr Upstream() const override { return conn_; }
    bool ReaderReplaceable() const override { return off_ == data_.size(); }
    bool WriterReplaceable() const override { return true; }
    buf::Buffer ReadCached() override;

  private:
    ExtendedConnPtr conn_;
    std::vector<uint8_t> data_;
    size_t off_ = 0;  // data_ before off_ is delivered
};

ConnPtr NewCachedConn(ConnPtr conn, std::vector<uint8_t> data);

}  // namespace core::net
