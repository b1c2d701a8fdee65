#pragma once

// The AnyTLS session: many streams over one authenticated connection, in frames of [command,
// 4-byte stream id, 2-byte length, payload]. A client session announces its settings, pads its
// first packets by the shared scheme and opens streams; a server session checks the settings,
// answers with its scheme when the client's differs and hands every stream the client opens to
// a callback. Protocol version 2 adds the server's settings and a report of each stream's start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/engine/common/net/conn.h"
#include "core/engine/transport/anytls/padding/padding.h"

namespace core::anytls::session {

using runtime::Task;
using Clock = std::chrono::steady_clock;

// "io: read/write on closed pipe": an operation on a closed session or client.
extern const Error ErrClosedPipe;

enum Command : uint8_t {
    cmdWaste = 0,
    cmdSYN = 1,
    cmdPSH = 2,
    cmdFIN = 3,
    cmdSettings = 4,
    cmdAlert = 5,
    cmdUpdatePaddingScheme = 6,
    cmdSYNACK = 7,
    cmdHeartRequest = 8,
    cmdHeartResponse = 9,
    cmdServerSettings = 10,
};
inline constexpr size_t headerSize = 7;
inline constexpr size_t maxFramePayload = 65535;

// One stream of a session. It has no half-close: the protocol's FIN ends the stream both ways.
class Stream : public net::Conn {
  public:
    // The server's report that the stream's target was read (version 2 peers only); the first of
    // the two calls acts, neither closes the stream.
    virtual Task<Error> HandshakeSuccess() = 0;
    virtual Task<Error> HandshakeFailure(Error err) = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

class Session {
  public:
    virtual ~Session() = default;
    // A new stream; onClose runs once when this side closes it.
    virtual Task<Result<StreamPtr>> OpenStream(std::function<void()> onClose) = 0;
    virtual bool IsClosed() const = 0;
    // Ends every stream and the connection; a second call fails with ErrClosedPipe.
    virtual Error Close() = 0;
    // Runs once when the session ends, however it ends.
    virtual void SetDieHook(std::function<void()> hook) = 0;
    virtual uint8_t PeerVersion() const = 0;

    uint64_t seq = 0;
    Clock::time_point idleSince;  // the pool's, under its lock
};
using SessionPtr = std::shared_ptr<Session>;

// A client session on a connection that already carries the authentication: its settings frame
// and first SYN go out together with the first data written.
SessionPtr NewClientSession(net::ConnPtr conn, padding::SchemeRefPtr padding, std::string clientMetadata);

using StreamHandler = std::function<Task<void>(StreamPtr)>;
// Serves a server session on conn until it ends (conn is closed then); each stream the client
// opens goes to onNewStream on a task of its own.
Task<Error> ServeSession(net::ConnPtr conn, padding::SchemeRefPtr padding, StreamHandler onNewStream);

}  // namespace core::anytls::session
