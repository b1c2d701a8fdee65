#include "core/engine/listener/inbound/options.h"

namespace core::listener::inbound {

config::ShadowTLS ShadowTLS::Build() const {
    config::ShadowTLS r;
    r.Enable = Enable;
    r.Version = Version;
    r.Password = Password;
    if (Users) {
        r.Users.emplace();
        for (const ShadowTLSUser& u : *Users) r.Users->push_back(u.Build());
    }
    r.Handshake = Handshake.Build();
    for (const auto& [name, h] : HandshakeForServerName) r.HandshakeForServerName[name] = h.Build();
    r.StrictMode = StrictMode;
    r.WildcardSNI = WildcardSNI;
    return r;
}

config::JLSConfig JLSConfig::Build() const {
    config::JLSConfig r;
    r.Enable = Enable;
    if (Users) {
        r.Users.emplace();
        for (const JLSUser& u : *Users) r.Users->push_back(u.Build());
    }
    r.SNI = SNI;
    r.Dest = Dest;
    if (!ALPN.empty()) r.ALPN = ALPN;
    r.Proxy = Proxy;
    r.RateLimit = RateLimit;
    return r;
}

config::RealityConfig RealityConfig::Build() const {
    auto limit = [](const RealityLimitFallback& l) {
        return config::RealityLimitFallback{l.AfterBytes, l.BytesPerSec, l.BurstBytesPerSec};
    };
    return {Dest,
            PrivateKey,
            ShortID,
            ServerNames,
            MaxTimeDifference,
            Proxy,
            limit(LimitFallbackUpload),
            limit(LimitFallbackDownload)};
}

std::optional<config::TLSMirrorConnectionEnrolment> Build(
    const std::optional<TLSMirrorConnectionEnrolment>& e) {
    if (!e) return std::nullopt;
    return config::TLSMirrorConnectionEnrolment{e->PrimaryIngressOutbound, e->PrimaryEgressOutbound};
}

config::TLSMirrorConfig TLSMirrorConfig::Build() const {
    return {PrimaryKey,
            Dest,
            Proxy,
            ExplicitNonceCipherSuites,
            DeferInstanceDerivedWriteTime.Build(),
            TransportLayerPadding.Build(),
            inbound::Build(ConnectionEnrolment),
            SequenceWatermarkingEnabled};
}

config::KcpTun KcpTun::Build() const {
    config::KcpTun r;
    r.Enable = Enable;
    r.Key = Key;
    r.Crypt = Crypt;
    r.Mode = Mode;
    r.Conn = Conn;
    r.AutoExpire = AutoExpire;
    r.ScavengeTTL = ScavengeTTL;
    r.MTU = MTU;
    r.RateLimit = RateLimit;
    r.SndWnd = SndWnd;
    r.RcvWnd = RcvWnd;
    r.DataShard = DataShard;
    r.ParityShard = ParityShard;
    r.DSCP = DSCP;
    r.NoComp = NoComp;
    r.AckNodelay = AckNodelay;
    r.NoDelay = NoDelay;
    r.Interval = Interval;
    r.Resend = Resend;
    r.NoCongestion = NoCongestion;
    r.SockBuf = SockBuf;
    r.SmuxVer = SmuxVer;
    r.SmuxBuf = SmuxBuf;
    r.FrameSize = FrameSize;
    r.StreamBuf = StreamBuf;
    r.KeepAlive = KeepAlive;
    return r;
}

config::XHTTPConfig XHTTPConfig::Build() const {
    return {Path,
            Host,
            Mode,
            XPaddingBytes,
            XPaddingObfsMode,
            XPaddingKey,
            XPaddingHeader,
            XPaddingPlacement,
            XPaddingMethod,
            UplinkHTTPMethod,
            SessionPlacement,
            SessionKey,
            SeqPlacement,
            SeqKey,
            UplinkDataPlacement,
            UplinkDataKey,
            UplinkChunkSize,
            NoSSEHeader,
            ScStreamUpServerSecs,
            ScMaxBufferedPosts,
            ScMaxEachPostBytes};
}

}  // namespace core::listener::inbound
