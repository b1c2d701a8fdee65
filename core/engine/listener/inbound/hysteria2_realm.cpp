/*
 * Builds the realm server's adapter: the option record is checked by Base::New, kept in shared
 * storage, and copied field by field into the server's own configuration, which Listen later
 * starts.
 */
#include "core/engine/listener/inbound/hysteria2_realm.h"

namespace core::listenerinbound {

// Starting from a plain Hysteria2RealmServerOption instead would leave both limits at 0 and the
// name pattern and ALPN empty.
Hysteria2RealmServerOption DefaultHysteria2RealmServerOption() {
    Hysteria2RealmServerOption o;
    o.MaxRealms = 65536;
    o.MaxRealmsPerIP = 4;
    o.RealmNamePattern = hysteria2_realm::kDefaultRealmNamePattern;
    o.ALPN = {"h2", "http/1.1"};
    return o;
}

Result<std::shared_ptr<Hysteria2Realm>> NewHysteria2Realm(Hysteria2RealmServerOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Hysteria2Realm>(new Hysteria2Realm());
    in->base_ = std::move(*base);
    // Base::New has to read the option before this move empties it. From here on the record is
    // read through option_, which config_ shares.
    in->option_ = std::make_shared<Hysteria2RealmServerOption>(std::move(option));
    in->config_ = std::make_shared<OptionConfig<Hysteria2RealmServerOption>>(in->option_);
    const Hysteria2RealmServerOption& o = *in->option_;
    hysteria2_realm::Hysteria2RealmServer& s = in->server_;
    s.Enable = true;
    s.Listen = in->base_.RawAddress();
    s.Token = o.Token;
    s.MaxRealms = o.MaxRealms;
    s.MaxRealmsPerIP = o.MaxRealmsPerIP;
    s.TrustedProxyHeader = o.TrustedProxyHeader;
    s.RealmNamePattern = o.RealmNamePattern;
    s.Certificate = o.Certificate;
    s.PrivateKey = o.PrivateKey;
    s.ClientAuthType = o.ClientAuthType;
    s.ClientAuthCert = o.ClientAuthCert;
    s.EchKey = o.EchKey;
    s.ALPN = o.ALPN;
    return in;
}

Error Hysteria2Realm::Listen(constant::TunnelPtr) {
    return started(hysteria2_realm::New(server_, option_->ListenConfig()), "Hysteria2_Realm");
}

}  // namespace core::listenerinbound
