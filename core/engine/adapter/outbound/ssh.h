#pragma once

// The SSH outbound: TCP connections as direct TCP channels of one SSH client connection per
// adapter, opened on the first dial and shared by later ones until it ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/adapter/outbound/base.h"
#include "core/engine/common/runtime/async_mutex.h"

namespace core::ssh {
class Client;
struct Config;
}  // namespace core::ssh

namespace core::adapter::outbound {

struct SshOption : BasicOption {
    std::string Name;
    std::string Server;
    int Port = 0;
    std::string UserName;
    std::string Password;
    std::string PrivateKey;
    std::string PrivateKeyPassphrase;
    std::vector<std::string> HostKey;
    std::vector<std::string> HostKeyAlgorithms;
};
// clang-format off
ZV_RECORD(SshOption,
          ZV_EMBED(BasicOption)
          ZV_FIELD(Name, "proxy:name")
          ZV_FIELD(Server, "proxy:server")
          ZV_FIELD(Port, "proxy:port")
          ZV_FIELD(UserName, "proxy:username")
          ZV_FIELD(Password, "proxy:password,omitempty")
          ZV_FIELD(PrivateKey, "proxy:private-key,omitempty")
          ZV_FIELD(PrivateKeyPassphrase, "proxy:private-key-passphrase,omitempty")
          ZV_FIELD(HostKey, "proxy:host-key,omitempty")
          ZV_FIELD(HostKeyAlgorithms, "proxy:host-key-algorithms,omitempty"))
// clang-format on

// The record of host keys seen, in the home directory, for servers without `host-key`.
inline constexpr const char* kKnownHostsFile = "ssh_known_hosts";

class Ssh final : public Base {
  public:
    Ssh(Base base, SshOption option, std::shared_ptr<const ssh::Config> config);

    Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
    constant::ProxyInfo ProxyInfo() const override;
    // Closes the current SSH connection, if any.
    Error Close() override;

    const std::shared_ptr<const ssh::Config>& Config() const { return config_; }

  private:
    Task<Result<std::shared_ptr<ssh::Client>>> connect(ContextPtr ctx);
    std::shared_ptr<ssh::Client> current();
    Task<void> watch(std::shared_ptr<ssh::Client> client);

    SshOption option_;
    std::shared_ptr<const ssh::Config> config_;
    runtime::AsyncMutex cMutex_;  // serialises connect, so concurrent first dials make one client
    std::mutex clientMu_;         // guards client_ for Close, which may come from any thread
    std::shared_ptr<ssh::Client> client_;
    std::atomic<uint64_t> closes_{0};  // Close calls so far
};

// Reads and parses the private key (a path outside the home directory and the safe paths is
// refused) and the accepted host keys.
Result<std::shared_ptr<Ssh>> NewSsh(SshOption option);

}  // namespace core::adapter::outbound
