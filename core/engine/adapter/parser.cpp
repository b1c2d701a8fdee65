/*
 * Turns a configuration mapping into an outbound by looking up its type in a constant table whose
 * rows bind an option record to a constructor. parseProxyAdapter gathers the caller's options into
 * a BasicOption, lets the row's builder decode the mapping over it and construct the adapter, then
 * adds the wrappers from the inside out; ParseProxy makes a proxy of the result. The table and the
 * one decoder are only read once initialised. The first error ends the parse and is passed on as
 * it came.
 */
#include "core/engine/adapter/parser.h"

#include "core/engine/adapter/adapter.h"

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/engine/adapter/adapter.h"
#include "core/engine/adapter/outbound/anytls.h"
#include "core/engine/adapter/outbound/autoclose.h"
#include "core/engine/adapter/outbound/builtin.h"
#include "core/engine/adapter/outbound/gost.h"
#include "core/engine/adapter/outbound/http.h"
#include "core/engine/adapter/outbound/masque.h"
#include "core/engine/adapter/outbound/openvpn.h"
#include "core/engine/adapter/outbound/hysteria.h"
#include "core/engine/adapter/outbound/hysteria2.h"
#include "core/engine/adapter/outbound/shadowquic.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/adapter/outbound/singmux.h"
#include "core/engine/adapter/outbound/snell.h"
#include "core/engine/adapter/outbound/mieru.h"
#include "core/engine/adapter/outbound/sudoku.h"
#include "core/engine/adapter/outbound/tailscale.h"
#include "core/engine/adapter/outbound/wireguard.h"
#include "core/engine/adapter/outbound/zerotier.h"
#include "core/engine/adapter/outbound/ssr.h"
#include "core/engine/adapter/outbound/socks5.h"
#include "core/engine/adapter/outbound/ssh.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/adapter/outbound/trusttunnel.h"
#include "core/engine/adapter/outbound/tuic.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/structure/structure.h"

namespace core::adapter {

const Error ErrMissingType = errors::Sentinel("missing type");

namespace {

using outbound::BasicOption;
using outbound::ProxyAdapterPtr;
using Build = Result<ProxyAdapterPtr> (*)(const structure::Decoder& d, const yaml::Mapping& mapping,
                                          const BasicOption& basic);

// Lets a constructor return either a Result or a plain pointer. The requires test picks the branch
// at compile time by whether Err() exists, so one build template serves both; newRejectWithOption,
// for example, takes the else branch.
template <class R>
Result<ProxyAdapterPtr> adapterOf(R made) {
    if constexpr (requires { made.Err(); }) {
        if (!made) return made.Err();
        return ProxyAdapterPtr(std::move(*made));
    } else {
        return ProxyAdapterPtr(std::move(made));
    }
}

// Decodes into a zero record of the kind that carries only the prepared basic options, then builds.
template <class Option, auto Constructor>
Result<ProxyAdapterPtr> build(const structure::Decoder& d, const yaml::Mapping& mapping,
                              const BasicOption& basic) {
    Option option{};
    // Copied in before decoding, so that keys in the mapping are written over these values; the
    // other order would wipe basic options the mapping had set.
    static_cast<BasicOption&>(option) = basic;
    if (Error err = d.Decode(mapping, &option)) return err;
    return adapterOf(Constructor(std::move(option)));
}

// The parser's own REJECT: no provider name, no basic options.
std::shared_ptr<outbound::Reject> newRejectWithOption(outbound::RejectOption option) {
    // Only the name is carried over, so other basic options in the mapping, such as tfo, are
    // decoded and then dropped.
    return std::make_shared<outbound::Reject>(
        outbound::NewBase({.Name = option.Name, .Type = constant::AdapterType::Reject, .UDP = true}), false);
}

struct Kind {
    std::string_view type;
    Build build;  // null while this build lacks the kind's outbound
    // Its construction reads only the mapping and shared state made safe for many threads, logs
    // nothing and leaves nothing behind once dropped, so a parse may build it ahead on any thread.
    bool ahead = false;
};

// The size is spelled out: a row too many does not compile, while a size raised without a row
// leaves a zeroed entry with a null builder, and parseProxyAdapter calls the builder directly. A
// row marked true must meet the promise stated at ahead.
constexpr std::array<Kind, 27> kKinds = {{
    {"ss", &build<outbound::ShadowSocksOption, outbound::NewShadowSocks>, true},
    {"ssr", &build<outbound::ShadowSocksROption, outbound::NewShadowSocksR>},
    {"snell", &build<outbound::SnellOption, outbound::NewSnell>},
    {"socks5", &build<outbound::Socks5Option, outbound::NewSocks5>, true},
    {"http", &build<outbound::HttpOption, outbound::NewHttp>, true},
    {"ssh", &build<outbound::SshOption, outbound::NewSsh>},
    {"gost-relay", &build<outbound::GostRelayOption, outbound::NewGostRelay>},
    {"vmess", &build<outbound::VmessOption, outbound::NewVmess>},
    {"vless", &build<outbound::VlessOption, outbound::NewVless>},
    {"trojan", &build<outbound::TrojanOption, outbound::NewTrojan>},
    {"hysteria", &build<outbound::HysteriaOption, outbound::NewHysteria>},
    {"hysteria2", &build<outbound::Hysteria2Option, outbound::NewHysteria2>},
    {"tuic", &build<outbound::TuicOption, outbound::NewTuic>},
    {"shadowquic", &build<outbound::ShadowQuicOption, outbound::NewShadowQuic>},
    {"anytls", &build<outbound::AnyTLSOption, outbound::NewAnyTLS>},
    {"trusttunnel", &build<outbound::TrustTunnelOption, outbound::NewTrustTunnel>},
    {"mieru", &build<outbound::MieruOption, outbound::NewMieru>},
    {"sudoku", &build<outbound::SudokuOption, outbound::NewSudoku>},
    {"wireguard", &build<outbound::WireGuardOption, outbound::NewWireGuard>},
    {"zerotier", &build<outbound::ZeroTierOption, outbound::NewZeroTier>},
    {"tailscale", &build<outbound::TailscaleOption, outbound::NewTailscale>},
    {"openvpn", &build<outbound::OpenVPNOption, outbound::NewOpenVPN>},
    {"masque", &build<outbound::MasqueOption, outbound::NewMasque>},
    {"direct", &build<outbound::DirectOption, outbound::NewDirectWithOption>},
    {"dns", &build<outbound::DnsOption, outbound::NewDnsWithOption>},
    {"rematch", &build<outbound::RematchOption, outbound::NewRematch>},
    {"reject", &build<outbound::RejectOption, newRejectWithOption>},
}};

// Null covers an absent type, a non-string one and an unknown name. The match is exact, so SS does
// not find ss. The pointer refers to the static table and stays valid.
const Kind* kindOf(const yaml::Mapping& mapping) {
    const yaml::Value* type = mapping.Find("type");
    if (!type || !type->IsString()) return nullptr;
    const std::string& name = type->AsString();
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds) {
        if (k.type == name) kind = &k;
    }
    return kind;
}

const structure::Decoder& decoder() {
    // Built once on first use; a function-local static is initialised thread-safely, which matters
    // because parses may run ahead on several threads. Weak typing lets port: '443' fill a number,
    // and the normaliser lets Routing_Mark match routing-mark.
    static const structure::Decoder d = structure::NewDecoder(
        {.TagKey = "proxy", .WeakTyping = true, .KeyNormalizer = &structure::DefaultKeyNormalizer});
    return d;
}

}  // namespace

ProxyOption WithTunnelForAPI(constant::TunnelPtr tunnel) {
    // The captured tunnel is copied, not moved, at each application, so one option can serve many
    // mappings.
    return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}

ProxyOption WithProviderName(std::string name) {
    return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}

Result<ProxyAdapterPtr> parseProxyAdapter(const yaml::Mapping& mapping,
                                          const std::vector<ProxyOption>& options) {
    const yaml::Value* type = mapping.Find("type");
    // Tested here as well as in kindOf, whose null cannot tell a missing type from an unknown one.
    // Weak typing plays no part yet, so type: 5 counts as missing.
    if (!type || !type->IsString()) return ErrMissingType;
    proxyOption po;
    for (const ProxyOption& apply : options) apply(po);
    BasicOption basic;
    basic.DialerForAPI = po.DialerForAPI;
    basic.TunnelForAPI = po.TunnelForAPI;
    basic.ProviderName = po.ProviderName;

    const Kind* kind = kindOf(mapping);
    if (!kind) return gofmt::Errorf("unsupport proxy type: %s", type->AsString());

    const structure::Decoder& d = decoder();
    Result<ProxyAdapterPtr> adapter = kind->build(d, mapping, basic);
    if (!adapter) return adapter.Err();

    // A smux that is not a mapping, such as smux: true, is ignored. With enabled false the other
    // settings are decoded but never reach NewSingMux, so a wrong protocol there is no error.
    if (const yaml::Value* smux = mapping.Find("smux"); smux && smux->IsMapping()) {
        outbound::SingMuxOption muxOption;
        if (Error err = d.Decode(*smux, &muxOption)) return err;
        if (muxOption.Enabled) {
            adapter = outbound::NewSingMux(std::move(muxOption), std::move(*adapter));
            if (!adapter) return adapter.Err();
        }
    }
    // Outermost, so that it covers the multiplexer too: the layers are self-closing, then SingMux
    // if enabled, then the kind's own adapter.
    return ProxyAdapterPtr(std::make_shared<outbound::autoCloseProxyAdapter>(std::move(*adapter)));
}

// An unknown or missing type gives false, leaving its error to the ordinary parse.
bool CanParseAhead(const yaml::Mapping& mapping) {
    const Kind* kind = kindOf(mapping);
    return kind && kind->ahead;
}

Result<constant::ProxyPtr> ParseProxy(const yaml::Mapping& mapping, const std::vector<ProxyOption>& options) {
    Result<ProxyAdapterPtr> adapter = parseProxyAdapter(mapping, options);
    if (!adapter) return adapter.Err();
    return constant::ProxyPtr(NewProxy(std::move(*adapter)));
}

}  // namespace core::adapter
