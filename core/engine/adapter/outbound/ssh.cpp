#include "core/engine/adapter/outbound/ssh.h"

#include <openssl/rand.h>

#include "core/engine/adapter/outbound/conn.h"
#include "core/engine/adapter/outbound/proxy_stream.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/constant/path.h"
#include "core/engine/transport/ssh/ssh.h"

namespace core::adapter::outbound {

namespace {

// "SSH-2.0-OpenSSH_" and 8.0 to 8.8 or 7.0 to 7.9, both series equally likely.
std::string randomClientVersion() {
    uint8_t r[2] = {0, 0};
    (void)RAND_bytes(r, sizeof r);
    if (r[0] & 1) return "SSH-2.0-OpenSSH_8." + std::to_string(r[1] % 9);
    return "SSH-2.0-OpenSSH_7." + std::to_string(r[1] % 10);
}

}  // namespace

Ssh::Ssh(Base base, SshOption option, std::shared_ptr<const ssh::Config> config)
    : Base(std::move(base)), option_(std::move(option)), config_(std::move(config)) {
    SetDialer(option_.NewDialer(DialOptions()));
}

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option) {
    auto config = std::make_shared<ssh::Config>();
    config->User = option.UserName;
    config->HostKeyAlgorithms = option.HostKeyAlgorithms;
    if (!option.PrivateKey.empty()) {
        std::string text = option.PrivateKey;
        if (text.find("PRIVATE KEY") == std::string::npos) {
            const auto& p = constant::Path();
            const std::string path = p.Resolve(text);
            if (!p.IsSafePath(path)) return p.ErrNotSafePath(path);
            Result<std::string> read = ca::ReadFile(path);
            if (!read) return read.Err();
            text = std::move(*read);
        }
        Result<ssh::PrivateKeyPtr> key = ssh::ParsePrivateKey(text, option.PrivateKeyPassphrase);
        if (!key) return key.Err();
        config->Signer = std::move(*key);
    }
    config->Password = option.Password;
    for (const std::string& line : option.HostKey) {
        Result<std::vector<uint8_t>> blob = ssh::ParseAuthorizedKey(line);
        if (!blob) return blob.Err();
        config->HostKeys.push_back(std::move(*blob));
    }
    // Without host-key the server is still checked: its first key is recorded in the home
    // directory and a later different one refused.
    if (config->HostKeys.empty()) config->KnownHostsFile = constant::Path().Resolve(kKnownHostsFile);
    config->ClientVersion = randomClientVersion();
    Base base =
        NewBase(proxySettings(option.Name, AdapterType::Ssh, option, option.Server, option.Port, false));
    return std::make_shared<Ssh>(std::move(base), std::move(option), std::move(config));
}

std::shared_ptr<ssh::Client> Ssh::current() {
    std::lock_guard lock(clientMu_);
    return client_;
}

Task<Result<std::shared_ptr<ssh::Client>>> Ssh::connect(ContextPtr ctx) {
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(cMutex_);
    // A client whose end its watcher has not seen yet is as good as gone.
    if (std::shared_ptr<ssh::Client> current = this->current(); current && current->Alive())
        co_return current;
    const uint64_t closes = closes_.load();
    Result<net::ConnPtr> conn = co_await BaseDialer()->DialContext(ctx, "tcp", Addr());
    if (!conn) co_return conn.Err();
    // The handshake watches ctx itself and closes the connection when it fails.
    Result<ssh::ClientPtr> client =
        co_await ssh::NewClient(ctx, std::move(*conn), option_.Server, uint16_t(option_.Port), config_);
    if (!client) co_return client.Err();
    {
        std::lock_guard lock(clientMu_);
        client_ = *client;
    }
    // A Close that came while this connected did not see it: it ends here, as if Close had waited.
    if (closes_.load() != closes) (void)(*client)->Close();
    auto self = std::static_pointer_cast<Ssh>(shared_from_this());
    runtime::Spawn(self->watch(*client));
    co_return std::move(*client);
}

// Clears the remembered client once its connection has ended, unless a newer one replaced it.
Task<void> Ssh::watch(std::shared_ptr<ssh::Client> client) {
    auto self = std::static_pointer_cast<Ssh>(shared_from_this());
    co_await client->Wait();
    (void)client->Close();
    runtime::AsyncLockGuard guard = co_await runtime::Acquire(cMutex_);
    std::lock_guard lock(clientMu_);
    if (client_ == client) client_.reset();
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(ContextPtr ctx, MetadataPtr metadata) {
    if (!ctx) ctx = runtime::Context::Background();
    Result<std::shared_ptr<ssh::Client>> client = co_await connect(ctx);
    if (!client) co_return client.Err();
    const constant::MetadataFields m = metadata->Snapshot();
    std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "";
    Result<net::ConnPtr> conn = co_await (*client)->DialTCP(ctx, std::move(host), m.DstPort);
    if (!conn) co_return conn.Err();
    co_return NewConn(std::move(*conn), *this);
}

Error Ssh::Close() {
    // The watcher clears client_ once the connection has ended; a connect under way sees the count.
    closes_.fetch_add(1);
    std::shared_ptr<ssh::Client> client = current();
    if (!client) return {};
    return client->Close();
}

constant::ProxyInfo Ssh::ProxyInfo() const {
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = option_.DialerProxy;
    return info;
}

}  // namespace core::adapter::outbound
