/*
 * Moves ECH material into TLS configurations on both sides. For a client, Handle awaits the list
 * for the server name, stores it and lifts the version bounds. For a server, LoadECHKey reads its
 * argument first as PEM text and then as a file path, and installs a callback that returns the
 * current keys. File keys live in a KeyStore shared by that callback and the file watcher, whose
 * reload swaps them under a lock.
 */
#include "core/engine/component/ech/ech.h"

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/fswatch/fswatch.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/constant/path.h"

namespace core::ech {

namespace {

Result<std::vector<tls::ECHServerKey>> ParseECHKeysText(std::string_view text) {
    static const Error kInvalid = errors::New("invalid ECH keys pem");
    const std::string_view begin = "-----BEGIN ECH KEYS-----", end = "-----END ECH KEYS-----";
    size_t b = text.find("-----BEGIN ");
    // The first PEM block of whatever type must be the ECH one. Plain text ahead of it is skipped,
    // but a certificate block ahead of it makes the input invalid.
    if (b == std::string_view::npos || text.compare(b, begin.size(), begin) != 0) return kInvalid;
    size_t e = text.find(end, b);
    if (e == std::string_view::npos) return kInvalid;
    // Nothing may follow the block but the end of its line.
    std::string_view rest = text.substr(e + end.size());
    // One line end is accepted, LF or CRLF. With two LFs the second remains in rest and the text
    // is rejected.
    if (!rest.empty() && rest.front() == '\r') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
    if (!rest.empty()) return kInvalid;
    std::string body;
    for (char c : text.substr(b + begin.size(), e - b - begin.size()))
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    auto raw = base64::Decode(base64::Encoding::kStd, body);
    if (raw.err) return kInvalid;
    auto keys = UnmarshalECHKeys({reinterpret_cast<const uint8_t*>(raw.bytes.data()), raw.bytes.size()});
    if (!keys) return gofmt::Errorf("parse ECH keys: %w", keys.Err());
    return keys;
}

// The keys of one server, replaced whole by the watcher's reload.
struct KeyStore {
    std::shared_mutex mu;  // guards keys
    std::vector<tls::ECHServerKey> keys;
    // Owned by the store, so watching ends when the last configuration holding the key callback is
    // gone.
    std::unique_ptr<fswatch::Watcher> watcher;
};

}  // namespace

namespace {

// Both stacks' client configurations take the list and the version bounds alike.
template <class TLSConfig>
Task<Error> Handle(const ConfigPtr& config, runtime::ContextPtr ctx, TLSConfig& tlsConfig) {
    if (!config) co_return Error();
    auto list = co_await config->GetEncryptedClientHelloConfigList(ctx, tlsConfig.ServerName);
    if (!list) co_return gofmt::Errorf("resolve ECH config error: %w", list.Err());
    tlsConfig.EncryptedClientHelloConfigList = std::move(*list);
    // Zero means unset and stays zero. Both bounds are lifted because a maximum of TLS 1.2 under a
    // minimum of 1.3 would leave no usable version.
    if (tlsConfig.MinVersion != 0 && tlsConfig.MinVersion < tls::VersionTLS13)
        tlsConfig.MinVersion = tls::VersionTLS13;
    if (tlsConfig.MaxVersion != 0 && tlsConfig.MaxVersion < tls::VersionTLS13)
        tlsConfig.MaxVersion = tls::VersionTLS13;
    co_return Error();
}

}  // namespace

// The returned task keeps references to config and tlsConfig, so both must outlive the await.
Task<Error> ClientHandle(const ConfigPtr& config, runtime::ContextPtr ctx, stdtls::Config& tlsConfig) {
    return Handle(config, std::move(ctx), tlsConfig);
}

Task<Error> ClientHandleImitating(const ConfigPtr& config, runtime::ContextPtr ctx, tls::Config& tlsConfig) {
    return Handle(config, std::move(ctx), tlsConfig);
}

Result<std::vector<tls::ECHServerKey>> UnmarshalECHKeys(std::span<const uint8_t> raw) {
    if (raw.empty()) return errors::New("empty ECH keys");
    std::vector<tls::ECHServerKey> keys;
    tls::wire::Reader r(raw);
    while (!r.Empty()) {
        tls::ECHServerKey k;
        tls::ByteView priv, cfg;
        // An entry is a private key and then a config, each behind a 16-bit length. One cut entry
        // fails the whole input, and entries already read are dropped.
        if (!r.Vec16(priv)) return errors::New("error parsing private key");
        if (!r.Vec16(cfg)) return errors::New("error parsing config");
        // Copied because the views point into the caller's buffer, which ParseECHKeysText frees on
        // return.
        k.PrivateKey.assign(priv.begin(), priv.end());
        k.Config.assign(cfg.begin(), cfg.end());
        keys.push_back(std::move(k));
    }
    return keys;
}

Error LoadECHKey(const std::string& key, tls::ServerConfig& config) {
    if (key.empty()) return Error();
    auto parsed = ParseECHKeysText(key);
    if (parsed) {
        auto keys = std::make_shared<const std::vector<tls::ECHServerKey>>(std::move(*parsed));
        // This list never changes, so the callback needs no lock.
        config.EncryptedClientHelloKeys = [keys] { return *keys; };
        return Error();
    }
    const auto& p = constant::Path();
    std::string path = p.Resolve(key);
    Error pathErr;
    std::vector<tls::ECHServerKey> keys;
    // Checked before opening, so a file outside the permitted directories is not read.
    if (!p.IsSafePath(path)) {
        pathErr = p.ErrNotSafePath(path);
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            pathErr = gofmt::Errorf("open %s: no such file or directory", path);
        } else {
            std::stringstream ss;
            ss << in.rdbuf();
            auto fromFile = ParseECHKeysText(ss.str());
            if (!fromFile) {
                pathErr = fromFile.Err();
            } else {
                keys = std::move(*fromFile);
            }
        }
    }
    // Both errors are given, as the argument may have been meant as text or as a path. The
    // configuration is still untouched here.
    if (pathErr)
        return gofmt::Errorf("parse ECH keys failed, maybe format error:%s, or path error: %s",
                             parsed.Err().Message(), pathErr.Message());
    auto store = std::make_shared<KeyStore>();
    store->keys = std::move(keys);
    // A strong pointer in the callback would form a cycle, store to watcher to callback to store,
    // and none would be freed.
    std::weak_ptr<KeyStore> weak = store;
    auto watcher = fswatch::Watcher::Start({path}, [weak, path](const std::string&) {
        auto s = weak.lock();
        if (!s) return;
        std::ifstream in(path, std::ios::binary);
        if (!in) return;
        std::stringstream ss;
        ss << in.rdbuf();
        // Parsed before the lock is taken, so handshakes asking for keys wait only for the swap.
        auto fresh = ParseECHKeysText(ss.str());
        if (!fresh) return;  // a broken file keeps the keys in service
        std::unique_lock lock(s->mu);
        s->keys = std::move(*fresh);
    });
    // Without a watcher the keys are simply not reloaded.
    if (watcher) store->watcher = std::move(*watcher);
    config.EncryptedClientHelloKeys = [store] {
        std::shared_lock lock(store->mu);
        // The copy is made before the lock is released, so a later reload does not alter keys a
        // handshake already holds.
        return store->keys;
    };
    return Error();
}

}  // namespace core::ech
