#pragma once

// The AnyTLS client: proxied connections as streams of padded sessions over TLS to the server,
// each session authenticated by the SHA-256 of the password and reused once its stream ends.

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "core/engine/constant/conn.h"
#include "core/engine/transport/anytls/padding/padding.h"
#include "core/engine/transport/anytls/session/client.h"
#include "core/engine/transport/vmess/tls.h"

namespace core::anytls {

using runtime::Task;
using Clock = std::chrono::steady_clock;

struct ClientOptions {
    std::string Password;
    std::string ClientMetadata;
    Clock::duration IdleSessionCheckInterval{};
    Clock::duration IdleSessionTimeout{};
    int MinIdleSession = 0;
    bool DisableReuse = false;
    std::string Server;  // host:port
    constant::DialerPtr Dialer;
    vmess::TLSConfig TLSConfig;
};


using padding::kMaxAuthPadding;

// The 32 digest bytes, the padding length and that many zero bytes.
std::vector<uint8_t> AuthenticationPacket(const std::array<uint8_t, 32>& passwordSha256,
                                          const padding::PaddingFactory& scheme);

class Client {
  public:
    static std::shared_ptr<Client> NewClient(runtime::ContextPtr ctx, ClientOptions options);
    ~Client();

    // A stream whose first bytes name destination (a SOCKS5 address).
    Task<Result<net::ConnPtr>> CreateProxy(runtime::ContextPtr ctx, std::span<const uint8_t> destination);
    Error Close();

    const padding::SchemeRefPtr& Padding() const { return padding_; }
    const std::shared_ptr<session::Client>& SessionClient() const { return sessionClient_; }

  private:
    Client() = default;
    Task<Result<net::ConnPtr>> createOutboundTLSConnection(runtime::ContextPtr ctx);

    std::array<uint8_t, 32> passwordSha256_{};
    vmess::TLSConfig tlsConfig_;
    constant::DialerPtr dialer_;
    std::string server_;
    std::shared_ptr<session::Client> sessionClient_;
    padding::SchemeRefPtr padding_;
};

}  // namespace core::anytls
