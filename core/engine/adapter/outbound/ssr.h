#pragma once

// The ShadowsocksR outbound: each stream is an obfuscation over the TCP connection, a Shadowsocks
// stream cipher (or none) over that, and a ShadowsocksR protocol on top; datagrams go to the
// server's UDP port through the cipher and protocol only.

#include <memory>
#include <string>

#include "core/engine/adapter/outbound/proxy_stream.h"

namespace core::shadowsocks {
class Cipher;
}
namespace core::ssr::obfs {
class Obfs;
}
namespace core::ssr::protocol {
class Protocol;
}

namespace core::adapter::outbound {

struct ShadowSocksROption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string Password;
    std::string Cipher;
    std::string Obfs;
    std::string ObfsParam;
    std::string Protocol;
    std::string ProtocolParam;
    bool UDP = false;
};
// clang-format off
ZV_RECORD(ShadowSocksROption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(Password, "proxy:password")
          ZV_FIELD(Cipher, "proxy:cipher")
          ZV_FIELD(Obfs, "proxy:obfs")
          ZV_FIELD(ObfsParam, "proxy:obfs-param,omitempty")
          ZV_FIELD(Protocol, "proxy:protocol")
          ZV_FIELD(ProtocolParam, "proxy:protocol-param,omitempty")
          ZV_FIELD(UDP, "proxy:udp,omitempty"))
// clang-format on

class ShadowSocksR final : public streamProxy {
  public:
    ShadowSocksR(Base base, ShadowSocksROption option, std::shared_ptr<const shadowsocks::Cipher> cipher,
                 std::shared_ptr<const ssr::obfs::Obfs> obfs,
                 std::shared_ptr<const ssr::protocol::Protocol> protocol);
    // The three layers over a connection to the server, then the target's address as the first data.
    Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                 MetadataPtr metadata) override;
    Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;

  private:
    ShadowSocksROption option_;
    std::shared_ptr<const shadowsocks::Cipher> cipher_;
    std::shared_ptr<const ssr::obfs::Obfs> obfs_;
    std::shared_ptr<const ssr::protocol::Protocol> protocol_;
};

// Fails with "ssr %s cipher: %s initialize error: %w", "%s is not none or a supported stream cipher
// in ssr", "ssr %s initialize obfs error: %w" and "ssr %s initialize protocol error: %w".
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option);

}  // namespace core::adapter::outbound
