#include "core/engine/listener/inbound/options.h"

namespace core::listenerinbound {

listenerconfig::ShadowTLS ShadowTLS::Build() const {
    listenerconfig::ShadowTLS r;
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

listenerconfig::JLSConfig JLSConfig::Build() const {
    listenerconfig::JLSConfig r;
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

reality::Config RealityConfig::Build() const {
    auto limit = [](const RealityLimitFallback& l) {
        reality::LimitFallback r;
        r.AfterBytes = l.AfterBytes;
        r.BytesPerSec = l.BytesPerSec;
        r.BurstBytesPerSec = l.BurstBytesPerSec;
        return r;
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

std::optional<listenerconfig::TLSMirrorConnectionEnrolment> Build(
    const std::optional<TLSMirrorConnectionEnrolment>& e) {
    if (!e) return std::nullopt;
    return listenerconfig::TLSMirrorConnectionEnrolment{e->PrimaryIngressOutbound, e->PrimaryEgressOutbound};
}

listenerconfig::TLSMirrorConfig TLSMirrorConfig::Build() const {
    return {PrimaryKey,
            Dest,
            Proxy,
            ExplicitNonceCipherSuites,
            DeferInstanceDerivedWriteTime.Build(),
            TransportLayerPadding.Build(),
            listenerinbound::Build(ConnectionEnrolment),
            SequenceWatermarkingEnabled};
}

listenerconfig::KcpTun KcpTun::Build() const {
    listenerconfig::KcpTun r;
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

listenerconfig::XHTTPConfig XHTTPConfig::Build() const {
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

}  // namespace core::listenerinbound
