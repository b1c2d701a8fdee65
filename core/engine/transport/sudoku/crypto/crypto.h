#pragma once

// The Sudoku record layer: AEAD records keyed per direction, with a per-epoch key, the epoch and a
// sequence number in clear as nonce and additional data; and the Ed25519 key functions that turn a
// configured private key into the public point both ends key their seed with.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/sudoku/obfs/sudoku/wrap.h"

namespace core::sudoku::crypto {

using runtime::Task;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kRecordHeader = 12;
inline constexpr size_t kMaxRecord = 65535;
inline constexpr int64_t kEpochBytes = 33554432;
inline constexpr uint32_t kMaxEpochJump = 8;

class RecordConn final : public obfs::wrapConn {
  public:
    static Result<std::shared_ptr<RecordConn>> NewRecordConn(net::ConnPtr conn, std::string method,
                                                             ByteView sendBase, ByteView recvBase);
    explicit RecordConn(net::ConnPtr conn) : wrapConn(std::move(conn)) {}

    // New base keys for both directions: fresh counters, any held payload dropped.
    Error Rekey(ByteView sendBase, ByteView recvBase);
    Task<net::IoResult> Read(std::span<uint8_t> p) override;
    Task<net::IoResult> Write(std::span<const uint8_t> p) override;

    uint32_t sendEpoch() const { return sendEpoch_; }
    uint64_t sendSeq() const { return sendSeq_; }
    // For tests of the epoch rules: where the next record goes out.
    void setSendPosition(uint32_t epoch, uint64_t seq, int64_t bytes);

  private:
    Error resetTrafficState();
    Error validateRecvPosition(uint32_t epoch, uint64_t seq) const;
    Result<core::crypto::Aead*> aeadFor(bool send, uint32_t epoch);

    std::string method_;
    Bytes baseSend_, baseRecv_;
    core::crypto::Aead sendAEAD_, recvAEAD_;
    uint32_t sendAEADEpoch_ = 0, recvAEADEpoch_ = 0;
    bool sendAEADValid_ = false, recvAEADValid_ = false;
    uint32_t sendEpoch_ = 0;
    uint64_t sendSeq_ = 0;
    int64_t sendBytes_ = 0;
    uint32_t sendEpochUpdates_ = 0;
    uint32_t recvEpoch_ = 0;
    uint64_t recvSeq_ = 0;
    bool recvInitialized_ = false;
    // A record's frame from the pool while its payload is being handed out: an idle connection
    // holds none. The payload sits at [readOff_, readEnd_).
    pool::Bytes readBuf_;
    size_t readOff_ = 0, readEnd_ = 0;
};

// HMAC-SHA256(base, "sudoku-record:" || method || epoch).
std::array<uint8_t, 32> deriveEpochKey(ByteView base, std::string_view method, uint32_t epoch);

// An Ed25519 point in its 32-byte compressed encoding.
using Point = std::array<uint8_t, 32>;
Result<Point> RecoverPublicKey(std::string_view hexText);
std::string EncodePoint(const Point& p);
// Whether the 32 bytes are a valid compressed point.
bool IsValidPoint(ByteView b);

}  // namespace core::sudoku::crypto
