#include "core/engine/listener/inbound/classic.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/mixed/mixed.h"
#include "core/engine/listener/redir/redir.h"
#include "core/engine/listener/socks/socks.h"
#include "core/engine/listener/tproxy/tproxy.h"
#include "core/engine/listener/tunnel/tunnel.h"
#include "core/engine/log/log.h"

namespace core::listenerinbound {

namespace {

template <class Server>
RunningServer running(std::shared_ptr<Server> s) {
    return {[s] { return s->Address(); }, [s] { return s->Close(); }};
}

listenerconfig::AuthServer authServer(const AuthServerOption& o, const std::string& addr) {
    listenerconfig::AuthServer a;
    a.Enable = true;
    a.Listen = addr;
    a.AuthStore = GetAuthStore(o.Users);
    a.Certificate = o.Certificate;
    a.PrivateKey = o.PrivateKey;
    a.ClientAuthType = o.ClientAuthType;
    a.ClientAuthCert = o.ClientAuthCert;
    a.EchKey = o.EchKey;
    if (o.Reality) a.RealityConfig = o.Reality->Build();
    return a;
}

const char* lineOf(ClassicKind kind) {
    switch (kind) {
        case ClassicKind::HTTP:
            return "HTTP[%s] proxy listening at: %s";
        case ClassicKind::Socks:
            return "SOCKS[%s] proxy listening at: %s";
        case ClassicKind::Mixed:
            return "Mixed(http+socks)[%s] proxy listening at: %s";
        case ClassicKind::Redir:
            return "Redir[%s] proxy listening at: %s";
        case ClassicKind::TProxy:
            return "TProxy[%s] proxy listening at: %s";
    }
    return "";
}

}  // namespace

std::string ServersInbound::Address() const {
    std::string out;
    auto add = [&](const std::vector<RunningServer>& list, const std::string& prefix) {
        for (const RunningServer& s : list) {
            if (!out.empty()) out += ',';
            out += prefix + s.address();
        }
    };
    add(tcp_, tcpPrefix_);
    if (listUdp_) add(udp_, udpPrefix_);
    return out;
}

Error ServersInbound::Close() {
    std::vector<Error> errs;
    for (const RunningServer& s : tcp_)
        if (Error err = s.close())
            errs.push_back(gofmt::Errorf("close %s listener %s err: %w", tcpCloseWord_, s.address(), err));
    for (const RunningServer& s : udp_)
        if (Error err = s.close())
            errs.push_back(gofmt::Errorf("close udp listener %s err: %w", s.address(), err));
    return errors::Join(std::move(errs));
}

template <class Option>
Result<std::shared_ptr<Classic>> newClassic(ClassicKind kind, Option option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Classic>(new Classic());
    in->kind_ = kind;
    in->base_ = std::move(*base);
    auto o = std::make_shared<Option>(std::move(option));
    if constexpr (requires { o->UDP; }) in->serveUdp_ = o->UDP;
    if constexpr (std::is_base_of_v<AuthServerOption, Option>) in->auth_option_ = o;
    in->base_option_ = o;
    in->config_ = std::make_shared<OptionConfig<Option>>(o);
    if (kind == ClassicKind::Redir) in->tcpCloseWord_ = "redir";
    return in;
}

Result<std::shared_ptr<Classic>> NewHTTP(HTTPOption o) { return newClassic(ClassicKind::HTTP, std::move(o)); }
Result<std::shared_ptr<Classic>> NewSocks(SocksOption o) {
    return newClassic(ClassicKind::Socks, std::move(o));
}
Result<std::shared_ptr<Classic>> NewMixed(MixedOption o) {
    return newClassic(ClassicKind::Mixed, std::move(o));
}
Result<std::shared_ptr<Classic>> NewRedir(RedirOption o) {
    return newClassic(ClassicKind::Redir, std::move(o));
}
Result<std::shared_ptr<Classic>> NewTProxy(TProxyOption o) {
    return newClassic(ClassicKind::TProxy, std::move(o));
}

Error Classic::Listen(constant::TunnelPtr tunnel) {
    std::shared_ptr<constant::InboundListenConfig> lc = base_option_->ListenConfig();
    for (const std::string& addr : base_.RawAddresses()) {
        std::vector<Addition> additions = base_option_->Additions();
        switch (kind_) {
            case ClassicKind::HTTP: {
                auto s = httplistener::NewWithConfig(lc, tunnel, additions, authServer(*auth_option_, addr));
                if (!s) return s.Err();
                tcp_.push_back(running(*s));
                break;
            }
            case ClassicKind::Socks:
            case ClassicKind::Mixed: {
                listenerconfig::AuthServer a = authServer(*auth_option_, addr);
                auto s = kind_ == ClassicKind::Socks ? sockslistener::NewWithConfig(lc, tunnel, additions, a)
                                                     : mixed::NewWithConfig(lc, tunnel, additions, a);
                if (!s) return s.Err();
                tcp_.push_back(running(*s));
                if (serveUdp_) {
                    auto u = sockslistener::NewUDPWithConfig(lc, tunnel, base_option_->Additions(), a);
                    if (!u) return u.Err();
                    udp_.push_back(running(*u));
                }
                break;
            }
            case ClassicKind::Redir: {
                auto s = redir::New(addr, tunnel, additions);
                if (!s) return s.Err();
                tcp_.push_back(running(*s));
                break;
            }
            case ClassicKind::TProxy: {
                auto s = tproxy::New(addr, tunnel, additions);
                if (!s) return s.Err();
                tcp_.push_back(running(*s));
                if (serveUdp_) {
                    auto u = tproxy::NewUDP(addr, tunnel, base_option_->Additions());
                    if (!u) return u.Err();
                    udp_.push_back(running(*u));
                }
                break;
            }
        }
    }
    log::Infoln(lineOf(kind_), Name(), Address());
    return Error();
}

Result<std::shared_ptr<Tunnel>> NewTunnel(TunnelOption option) {
    Result<Base> base = Base::New(option);
    if (!base) return base.Err();
    auto in = std::shared_ptr<Tunnel>(new Tunnel());
    in->base_ = std::move(*base);
    auto o = std::make_shared<TunnelOption>(std::move(option));
    in->option_ = o;
    in->config_ = std::make_shared<OptionConfig<TunnelOption>>(o);
    in->tcpPrefix_ = "tcp://";
    in->udpPrefix_ = "udp://";
    in->listUdp_ = true;
    return in;
}

Error Tunnel::Listen(constant::TunnelPtr tunnel) {
    std::shared_ptr<constant::InboundListenConfig> lc = option_->ListenConfig();
    for (const std::string& addr : base_.RawAddresses()) {
        for (const std::string& network : option_->Network) {
            if (network == "tcp") {
                auto s = tunnellistener::New(addr, option_->Target, option_->SpecialProxy, lc, tunnel,
                                             option_->Additions());
                if (!s) return s.Err();
                tcp_.push_back(running(*s));
            } else if (network == "udp") {
                auto u = tunnellistener::NewUDP(addr, option_->Target, option_->SpecialProxy, lc, tunnel,
                                                option_->Additions());
                if (!u) return u.Err();
                udp_.push_back(running(*u));
            } else {
                log::Warnln("unknown network type: %s, passed", network);
            }
        }
    }
    log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), option_->Target, Address());
    return Error();
}

}  // namespace core::listenerinbound
