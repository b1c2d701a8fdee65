#include "core/engine/listener/parse.h"

#include <array>
#include <string_view>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/structure/structure.h"
#include "core/engine/listener/inbound/anytls.h"
#include "core/engine/listener/inbound/classic.h"
#include "core/engine/listener/inbound/hysteria2.h"
#include "core/engine/listener/inbound/hysteria2_realm.h"
#include "core/engine/listener/inbound/shadowquic.h"
#include "core/engine/listener/inbound/shadowsocks.h"
#include "core/engine/listener/inbound/snell.h"
#include "core/engine/listener/inbound/mieru.h"
#include "core/engine/listener/inbound/sudoku.h"
#include "core/engine/listener/inbound/trojan.h"
#include "core/engine/listener/inbound/trusttunnel.h"
#include "core/engine/listener/inbound/tuic.h"
#include "core/engine/listener/inbound/tun.h"
#include "core/engine/listener/inbound/vless.h"
#include "core/engine/listener/inbound/vmess.h"

namespace core::listener {

const Error ErrMissingType = errors::Sentinel("missing type");

namespace {

using Build = Result<constant::InboundListenerPtr> (*)(const structure::Decoder& d, const yaml::Mapping& m);

template <class R>
Result<constant::InboundListenerPtr> listenerOf(R made) {
    if (!made) return made.Err();
    return constant::InboundListenerPtr(std::move(*made));
}

// Decodes into a fresh record with the kind's defaults, then builds.
template <class Option, auto Constructor, bool udpDefault = false>
Result<constant::InboundListenerPtr> build(const structure::Decoder& d, const yaml::Mapping& m) {
    Option option;
    if constexpr (udpDefault) option.UDP = true;
    if (Error err = d.Decode(m, &option)) return err;
    return listenerOf(Constructor(std::move(option)));
}

namespace in = listenerinbound;

// The TUN kind hijacks "0.0.0.0:53" unless the entry lists its own targets.
Result<constant::InboundListenerPtr> buildTun(const structure::Decoder& d, const yaml::Mapping& m) {
    in::TunOption option;
    option.DNSHijack = std::vector<std::string>{"0.0.0.0:53"};
    if (Error err = d.Decode(m, &option)) return err;
    return listenerOf(in::NewTun(std::move(option)));
}

// The realm kind starts from its defaults, which the entry's own keys then replace.
Result<constant::InboundListenerPtr> buildHysteria2Realm(const structure::Decoder& d, const yaml::Mapping& m) {
    in::Hysteria2RealmServerOption option = in::DefaultHysteria2RealmServerOption();
    if (Error err = d.Decode(m, &option)) return err;
    return listenerOf(in::NewHysteria2Realm(std::move(option)));
}

struct Kind {
    std::string_view type;
    Build build;  // null while this build lacks the kind's server
};

constexpr std::array<Kind, 20> kKinds = {{
    {"http", &build<in::HTTPOption, in::NewHTTP>},
    {"socks", &build<in::SocksOption, in::NewSocks, true>},
    {"mixed", &build<in::MixedOption, in::NewMixed, true>},
    {"redir", &build<in::RedirOption, in::NewRedir>},
    {"tproxy", &build<in::TProxyOption, in::NewTProxy, true>},
    {"tun", &buildTun},
    {"tunnel", &build<in::TunnelOption, in::NewTunnel>},
    {"shadowsocks", &build<in::ShadowSocksOption, in::NewShadowSocks, true>},
    {"vmess", &build<in::VmessOption, in::NewVmess>},
    {"vless", &build<in::VlessOption, in::NewVless>},
    {"trojan", &build<in::TrojanOption, in::NewTrojan>},
    {"snell", &build<in::SnellOption, in::NewSnell, true>},
    {"anytls", &build<in::AnyTLSOption, in::NewAnyTLS>},
    {"trusttunnel", &build<in::TrustTunnelOption, in::NewTrustTunnel>},
    {"tuic", &build<in::TuicOption, in::NewTuic>},
    {"hysteria2", &build<in::Hysteria2Option, in::NewHysteria2>},
    {"hysteria2-realm", &buildHysteria2Realm},
    {"shadowquic", &build<in::ShadowQuicOption, in::NewShadowQuic>},
    {"sudoku", &build<in::SudokuOption, in::NewSudoku>},
    {"mieru", &build<in::MieruOption, in::NewMieru>},
}};

}  // namespace

Result<constant::InboundListenerPtr> ParseListener(const yaml::Mapping& mapping) {
    structure::Decoder d(
        {.TagKey = "inbound", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    const yaml::Value* type = mapping.Find("type");
    if (!type || !type->IsString()) return ErrMissingType;
    const std::string& name = type->AsString();
    for (const Kind& k : kKinds) {
        if (k.type != name) continue;
        if (k.build) return k.build(d, mapping);
        // Still read the common keys, so that a broken entry reports its own error first.
        listenerinbound::BaseOption base;
        if (Error err = d.Decode(mapping, &base)) return err;
        return gofmt::Errorf("inbound type %s is not available yet", name);
    }
    return gofmt::Errorf("unsupport proxy type: %s", name);
}

}  // namespace core::listener
