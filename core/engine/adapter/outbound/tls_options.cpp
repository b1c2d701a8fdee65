#include "core/engine/adapter/outbound/tls_options.h"

#include <cctype>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/utils/hex.h"
#include "core/engine/component/resolver/resolver.h"

namespace core::outbound {

namespace {

runtime::Task<Result<std::vector<uint8_t>>> fixedECH(std::shared_ptr<const std::vector<uint8_t>> list) {
    co_return *list;
}

runtime::Task<Result<std::vector<uint8_t>>> lookupECH(runtime::ContextPtr ctx, std::string name) {
    co_return co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(name),
                                                        resolver::ProxyServerHostResolver());
}

}  // namespace

Result<ech::ConfigPtr> ECHOptions::Parse() const {
    if (!Enable) return ech::ConfigPtr();
    auto config = std::make_shared<ech::Config>();
    if (!Config.empty()) {
        auto decoded = base64::Decode(base64::Encoding::kStd, Config);
        if (decoded.err) return gofmt::Errorf("base64 decode ech config string failed: %v", decoded.err);
        auto list = std::make_shared<const std::vector<uint8_t>>(decoded.bytes.begin(), decoded.bytes.end());
        config->GetEncryptedClientHelloConfigList = [list](runtime::ContextPtr, std::string) {
            return fixedECH(list);
        };
    } else {
        config->GetEncryptedClientHelloConfigList = [query = QueryServerName](runtime::ContextPtr ctx,
                                                                              std::string serverName) {
            return lookupECH(std::move(ctx), query.empty() ? std::move(serverName) : query);
        };
    }
    return ech::ConfigPtr(std::move(config));
}

Result<std::optional<tls::RealityConfig>> RealityOptions::Parse() const {
    if (PublicKey.empty()) return std::optional<tls::RealityConfig>();
    tls::RealityConfig config;
    auto key = base64::Decode(base64::Encoding::kRawURL, PublicKey);
    if (key.err || key.bytes.size() != config.PublicKey.size())
        return errors::New("invalid REALITY public key");
    std::copy(key.bytes.begin(), key.bytes.end(), config.PublicKey.begin());
    // An X25519 public key is any 32 bytes, so making it cannot fail past the length check.
    if (ShortID.size() > 2 * config.ShortID.size() + 1) return errors::New("invalid REALITY short id");
    // Digits fill the id from the front; the rest stays zero.
    if (ShortID.size() % 2 != 0 ||
        utils::DecodeHex(std::span(config.ShortID).first(ShortID.size() / 2), ShortID))
        return errors::New("invalid REALITY short ID");
    config.SupportX25519MLKEM768 = SupportX25519MLKEM768;
    return std::optional(config);
}

Result<std::optional<RestlsConfig>> RestlsOptions::Parse(const std::string& serverName,
                                                         const std::string& clientFingerprint) const {
    if (Password.empty() && VersionHint.empty() && RestlsScript.empty()) return std::optional<RestlsConfig>();
    Result<RestlsConfig> c = restls::NewRestlsConfig(serverName, Password, VersionHint, RestlsScript, clientFingerprint);
    if (!c) return c.Err();
    return std::optional(std::move(*c));
}

Result<std::optional<ShadowTLSConfig>> ShadowTLSOptions::Parse() const {
    if (Password.empty() && Version == 0) return std::optional<ShadowTLSConfig>();
    const int version = Version == 0 ? 2 : Version;
    if (version < 1 || version > 3) return gofmt::Errorf("shadow-tls: unknown protocol version: %d", version);
    return std::optional(ShadowTLSConfig{Password, version});
}

Result<std::optional<JLSConfig>> JLSOptions::Parse() const {
    if (Username.empty() && Password.empty()) return std::optional<JLSConfig>();
    if (Password.empty()) return errors::New("jls: password is required");
    if (Username.empty()) return errors::New("jls: username is required");
    return std::optional(JLSConfig{Username, Password});
}

std::optional<TLSMirrorConfig> TLSMirrorOptions::Build() const {
    if (PrimaryKey.empty()) return std::nullopt;
    TLSMirrorConfig config;
    config.PrimaryKey = PrimaryKey;
    config.ExplicitNonceCipherSuites = ExplicitNonceCipherSuites;
    config.DeferInstanceDerivedWrite = DeferInstanceDerivedWriteTime;
    config.TransportLayerPadding = TransportLayerPadding;
    config.ConnectionEnrolment = ConnectionEnrolment;
    config.SequenceWatermarkingEnabled = SequenceWatermarkingEnabled;
    if (EmbeddedTrafficGenerator && !EmbeddedTrafficGenerator->Steps.empty())
        config.EmbeddedTrafficGenerator = EmbeddedTrafficGenerator;
    return config;
}

Error CheckExclusiveModes(std::initializer_list<std::pair<bool, const char*>> modes) {
    std::string on;
    int count = 0;
    for (const auto& [enabled, name] : modes) {
        if (!enabled) continue;
        if (count++) on += ", ";
        on += name;
    }
    if (count > 1) return gofmt::Errorf("security modes are mutually exclusive: %s", on);
    return Error();
}

}  // namespace core::outbound
