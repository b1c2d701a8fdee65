#pragma once

// The Sudoku multiplex session: many streams over one handshaken Sudoku connection, in frames of
// [type, 4-byte stream id, 4-byte length, payload]. The client opens streams, each open frame
// carrying an opaque payload (the protocol puts the target there); the server accepts them. A
// keepalive goes out when the carrier has been idle for 15 seconds.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/engine/common/net/conn.h"

namespace core::sudoku::multiplex {

using runtime::Task;

inline constexpr uint8_t frameOpen = 1, frameData = 2, frameClose = 3, frameReset = 4;
inline constexpr size_t kHeaderSize = 9;
inline constexpr size_t kMaxFramePayload = 262144;
inline constexpr size_t kMaxDataFrame = 131072;

struct Accepted {
    net::ConnPtr stream;
    std::vector<uint8_t> payload;
};

class Session {
  public:
    virtual ~Session() = default;
    virtual Task<Result<net::ConnPtr>> OpenStream(std::span<const uint8_t> payload) = 0;
    virtual Task<Result<Accepted>> AcceptStream() = 0;
    virtual bool IsClosed() const = 0;
    virtual Error Close() = 0;
    // Resolves once the session has ended.
    virtual Task<void> Wait() = 0;
};
using SessionPtr = std::shared_ptr<Session>;

Result<SessionPtr> NewClientSession(net::ConnPtr conn);
Result<SessionPtr> NewServerSession(net::ConnPtr conn);

// The frame header (for tests and the fuzzer).
std::array<uint8_t, kHeaderSize> frameHeader(uint8_t type, uint32_t id, uint32_t length);

}  // namespace core::sudoku::multiplex
