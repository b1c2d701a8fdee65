#pragma once

// An SSH client connection over a stream, carrying direct TCP forwards as channels. The protocol
// (key exchange, authentication, channels, key formats) is libssh's, run non-blocking on the loop
// that made the client: its socket is watched by that loop, and every libssh call runs there.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"

namespace core::ssh {

using runtime::ContextPtr;
using runtime::Task;

// A parsed private key: the one signer of public-key authentication.
class PrivateKey;
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// An OpenSSH, PKCS#1/PKCS#8 or PEM private key, decrypted with passphrase when that is non-empty.
Result<PrivateKeyPtr> ParsePrivateKey(std::string_view text, std::string_view passphrase);

// The wire encoding of the key of one authorized-keys line ("[options] type base64 [comment]").
Result<std::vector<uint8_t>> ParseAuthorizedKey(std::string_view line);

// The client side, fixed once made.
struct Config {
    std::string User;
    PrivateKeyPtr Signer;  // public-key authentication first, when set
    std::string Password;  // then password authentication, when non-empty
    // Accepted host keys (wire encodings). When empty, the key is checked against the record of
    // KnownHostsFile: a host seen first is recorded there, a recorded host must show the same key.
    // Both empty accept any key.
    std::vector<std::vector<uint8_t>> HostKeys;
    std::string KnownHostsFile;
    // Host key algorithms offered, in order; empty leaves the library's default.
    std::vector<std::string> HostKeyAlgorithms;
    // The identification the client would announce. libssh 0.10 always sends its own and has no
    // setting for it, so this is kept for the record only.
    std::string ClientVersion;
};
using ConfigPtr = std::shared_ptr<const Config>;

class Client {
  public:
    virtual ~Client() = default;
    // A direct TCP channel to host:port.
    virtual Task<Result<net::ConnPtr>> DialTCP(ContextPtr ctx, std::string host, uint16_t port) = 0;
    // False once the connection has ended; a dial through it then fails.
    virtual bool Alive() const = 0;
    // Returns once the connection has ended (by either side or by Close).
    virtual Task<void> Wait() = 0;
    // Ends the connection; its channels end with it. ErrClosed when already ended.
    virtual Error Close() = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Runs the handshake (key exchange, host key check, authentication) over conn, which the client
// then owns; a failure closes conn. host and port name the server in the host key record. The
// client lives on the calling loop. ctx ends the handshake, not the client.
Task<Result<ClientPtr>> NewClient(ContextPtr ctx, net::ConnPtr conn, std::string host, uint16_t port,
                                  ConfigPtr config);

}  // namespace core::ssh
