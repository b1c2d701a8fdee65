#pragma once

// The Vision flow of VLESS ("xtls-rprx-vision"): while the proxied bytes are still a TLS
// handshake they travel in padded frames; once they show TLS 1.3 with a suitable suite, each side
// announces the switch in its last frame and from then on writes the inner records straight onto
// the transport below the outer TLS (direct copy), which the stream copier may then splice. The
// same code serves the client (over the VLESS client stream) and the server (over its stream after
// the request). Frame: [16-byte UUID, first frame of a side only] command (0 padding goes on, 1
// padding ends, 2 padding ends and direct copy follows), content length (2), padding length (2),
// content, zero padding.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"

namespace core::vision {

using UUIDBytes = std::array<uint8_t, 16>;

// "failed to use vision, maybe "tls" is not enable and "encryption" is empty"
extern const Error ErrNoSecureLayer;
// "XTLS Vision based on TLS 1.3 outer connection"
extern const Error ErrNotTLS13;

// What Vision needs of the secure layer under VLESS to leave it: the transport right below it and
// the bytes it holds. The standard TLS stack is served here; another layer (the VLESS encryption
// layer) implements this on its connection.
class SecureLayer {
  public:
    virtual ~SecureLayer() = default;
    virtual net::ConnPtr BelowConn() const = 0;
    // Plaintext decrypted but not yet read / bytes read from below but not yet decrypted; Take
    // moves what fits into p and returns the count.
    virtual size_t PendingInput() const = 0;
    virtual size_t TakeInput(std::span<uint8_t> p) = 0;
    virtual size_t PendingRawInput() const = 0;
    virtual size_t TakeRawInput(std::span<uint8_t> p) = 0;
    // The peer ended padding without direct copy: nothing raw follows its records any more, so
    // reads may take from below as much as they like again.
    virtual void ResumeReadAhead() {}
};

// The Vision stream over conn (the VLESS stream), leaving the secure layer found from secure (the
// stream VLESS runs on, through wrappers whose reader may be replaced) once both sides switch.
// Fails with ErrNoSecureLayer, or ErrNotTLS13 for an outer TLS below 1.3.
Result<net::ConnPtr> NewConn(net::ConnPtr conn, const net::ConnPtr& secure, const UUIDBytes& uuid);

}  // namespace core::vision
