#pragma once

// KCP sessions on datagram sockets: each packet is [cipher header][FEC header][KCP segments],
// with the cipher header only when a cipher is set and the FEC header only with shards.
//
// A session is a stream connection living on the loop that made it; its reads and writes complete
// there (a call from another loop hops there), Close and the deadlines may come from anywhere.
// Like its peers, a session has no close handshake: the layer above (a multiplexer) ends streams.

#include <cstdint>
#include <memory>

#include "core/engine/common/net/conn.h"
#include "core/engine/transport/kcp/crypt.h"

namespace core::kcp {

using runtime::Task;

class UDPSession : public net::Conn {
  public:
    // Settings, asked on the session's loop.
    virtual void SetStreamMode(bool on) = 0;
    // Off: every write flushes at once; on: writes wait for the next update tick.
    virtual void SetWriteDelay(bool on) = 0;
    virtual void SetNoDelay(int nodelay, int interval, int resend, int nc) = 0;
    virtual void SetWindowSize(int sndwnd, int rcvwnd) = 0;
    // False when the MTU is out of range (it must hold the headers and leave room for data).
    virtual bool SetMtu(int mtu) = 0;
    virtual void SetACKNoDelay(bool on) = 0;
    // Send cap in bytes per second; 0 means none.
    virtual void SetRateLimit(uint32_t bytesPerSecond) = 0;
    // DSCP and socket buffers of the session's own socket (a listener's sessions share its socket:
    // set them on the listener).
    virtual Error SetDSCP(int dscp) = 0;
    virtual Error SetReadBuffer(int bytes) = 0;
    virtual Error SetWriteBuffer(int bytes) = 0;
    virtual uint32_t GetConv() const = 0;
    // Resolves once a closed session has stopped: its last packets are out and its tasks ended.
    virtual Task<void> Wait() = 0;
};
using UDPSessionPtr = std::shared_ptr<UDPSession>;

// A client session to remote over conn, which it owns (closing the session closes conn). Call it
// on a loop; block may be null for no cipher; shards of 0 turn FEC off.
UDPSessionPtr NewConn(uint32_t conv, int dataShards, int parityShards, BlockCryptPtr block, net::PacketConnPtr conn,
                      net::AddrPtr remote);

// Sessions made from the packets of new peers on one socket (by sender address).
class Listener {
  public:
    virtual ~Listener() = default;
    // The next new session; ErrClosed once the listener is closed or its socket failed (that
    // error then).
    virtual Task<Result<UDPSessionPtr>> AcceptKCP() = 0;
    // Stops reading and ends every session. The socket is closed only when the listener owns it.
    virtual Error Close() = 0;
    virtual net::AddrPtr Addr() const = 0;
    virtual Error SetDSCP(int dscp) = 0;
    virtual Error SetReadBuffer(int bytes) = 0;
    virtual Error SetWriteBuffer(int bytes) = 0;
    // Live sessions, for tests and accounting.
    virtual size_t NumSessions() const = 0;
    // Resolves once a closed listener has stopped reading and sending.
    virtual Task<void> Wait() = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Serves conn (on the calling loop). ownConn: Close closes conn too.
ListenerPtr ServeConn(BlockCryptPtr block, int dataShards, int parityShards, net::PacketConnPtr conn,
                      bool ownConn = true);

}  // namespace core::kcp
