#pragma once

// The inbound REALITY server builder: turns an inbound's REALITY settings into the server
// configuration and wraps a listener so that accepted connections have passed the REALITY
// handshake; other clients are relayed to Dest inside that handshake.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/component/tls/reality.h"

namespace core::reality {

using runtime::Task;

using tls::LimitFallback;

struct Config {
    std::string Dest;
    std::string PrivateKey;  // X25519, URL-safe base64 without padding
    std::vector<std::string> ShortID;
    std::vector<std::string> ServerNames;
    int64_t MaxTimeDifference = 0;  // microseconds
    std::string Proxy;
    LimitFallback LimitFallbackUpload;
    LimitFallback LimitFallbackDownload;
};

// How the relay to Dest is dialled: the tunnel's inner connection to the address through the
// named proxy (the rules when empty). The listener that owns the tunnel supplies it.
using HandleTcpFunc = std::function<Task<Result<net::ConnPtr>>(std::string address, std::string proxy)>;

class Builder {
  public:
    net::ListenerPtr NewListener(net::ListenerPtr listener) const;
    const std::shared_ptr<const tls::RealityServerConfig>& RealityConfig() const { return realityConfig; }

  private:
    friend Result<Builder> Build(const Config& config, HandleTcpFunc handleTcp);
    std::shared_ptr<const tls::RealityServerConfig> realityConfig;
};

Result<Builder> Build(const Config& config, HandleTcpFunc handleTcp);

// One accepted connection after a successful handshake.
class realityConnWrapper final : public net::Conn {
  public:
    explicit realityConnWrapper(tls::TLSConnPtr conn) : conn_(std::move(conn)) {}
    Task<net::IoResult> Read(std::span<uint8_t> p) override { return conn_->Read(p); }
    Task<net::IoResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
    Error Close() override { return conn_->Close(); }
    net::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
    net::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
    Error SetDeadline(net::Deadline t) override { return conn_->SetDeadline(t); }
    Error SetReadDeadline(net::Deadline t) override { return conn_->SetReadDeadline(t); }
    Error SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
    // There is no half-close: the whole connection goes.
    Error CloseWrite() override { return conn_->Close(); }
    net::ConnPtr Upstream() const override { return conn_; }
    bool ReaderReplaceable() const override { return true; }
    bool WriterReplaceable() const override { return true; }

  private:
    tls::TLSConnPtr conn_;
};

}  // namespace core::reality
