#pragma once

// Encrypted Client Hello settings: the client's source of ECHConfigLists and how it is put into a
// TLS client configuration, and the server's ECH keys loaded from PEM text or a watched file.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/component/tls/tls.h"

namespace core::ech {

using runtime::Task;

struct Config {
    // The ECHConfigList to use for a server name.
    std::function<Task<Result<std::vector<uint8_t>>>(runtime::ContextPtr, std::string serverName)>
        GetEncryptedClientHelloConfigList;
};
using ConfigPtr = std::shared_ptr<const Config>;

// Puts the list for the configuration's server name into a client configuration and raises set
// version bounds below TLS 1.3 to it. An absent Config does nothing.
Task<Error> ClientHandle(const ConfigPtr& config, runtime::ContextPtr ctx, stdtls::Config& tlsConfig);
Task<Error> ClientHandleImitating(const ConfigPtr& config, runtime::ContextPtr ctx, tls::Config& tlsConfig);

// The entries of an "ECH KEYS" block.
Result<std::vector<tls::ECHServerKey>> UnmarshalECHKeys(std::span<const uint8_t> raw);

// Installs the server's ECH keys from PEM text or a file (watched and reloaded) as the key
// provider of the server configuration. Empty text does nothing.
Error LoadECHKey(const std::string& key, tls::ServerConfig& config);

}  // namespace core::ech
