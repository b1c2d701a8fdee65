#include <nlohmann/json.hpp>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/gofmt/marshal_json.h"
#include "core/engine/listener/config/config.h"

namespace core::listenerconfig {

namespace {

using nlohmann::ordered_json;

// Adds the key unless the value is empty text, false or zero: the keys written only when set.
template <class T>
void putIfSet(ordered_json& j, const char* key, const T& v) {
    if (v != T{}) j[key] = v;
}

ordered_json handshakeJSON(const ShadowTLSHandshakeOptions& h) {
    return {{"Dest", h.Dest}, {"Proxy", h.Proxy}};
}

// A list the record may not have: an empty one is written as null.
ordered_json listOrNull(const std::vector<std::string>& v) {
    return v.empty() ? ordered_json(nullptr) : ordered_json(v);
}

ordered_json limitJSON(const reality::LimitFallback& l) {
    return {{"AfterBytes", l.AfterBytes},
            {"BytesPerSec", l.BytesPerSec},
            {"BurstBytesPerSec", l.BurstBytesPerSec}};
}

}  // namespace

std::string DigestOf(const std::string& secret) {
    if (secret.empty()) return "";
    uint8_t d[32];
    crypto::Digest(crypto::Hash::SHA256, {{reinterpret_cast<const uint8_t*>(secret.data()), secret.size()}},
                   d);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "sha256:";
    for (int i = 0; i < 8; ++i) {
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
    }
    return out;
}

std::string Text(const nlohmann::ordered_json& j) {
    Result<std::string> text = gofmt::MarshalJSON(j);
    return text ? *text : std::string();
}

ordered_json ToJSON(const ShadowTLS& s) {
    ordered_json users = nullptr;
    if (s.Users) {
        users = ordered_json::array();
        for (const ShadowTLSUser& u : *s.Users)
            users.push_back({{"Name", u.Name}, {"Password", DigestOf(u.Password)}});
    }
    ordered_json byName = ordered_json::object();
    for (const auto& [name, h] : s.HandshakeForServerName) byName[name] = handshakeJSON(h);
    return {{"Enable", s.Enable},
            {"Version", s.Version},
            {"Password", DigestOf(s.Password)},
            {"Users", users},
            {"Handshake", handshakeJSON(s.Handshake)},
            {"HandshakeForServerName", byName},
            {"StrictMode", s.StrictMode},
            {"WildcardSNI", s.WildcardSNI}};
}

ordered_json ToJSON(const ResTLS& r) {
    return {{"Enable", r.Enable},
            {"Dest", r.Dest},
            {"Password", DigestOf(r.Password)},
            {"RestlsScript", r.RestlsScript},
            {"MinRecordLen", r.MinRecordLen},
            {"RateLimit", r.RateLimit},
            {"Proxy", r.Proxy}};
}

ordered_json ToJSON(const JLSConfig& c) {
    ordered_json users = nullptr;
    if (c.Users) {
        users = ordered_json::array();
        for (const JLSUser& u : *c.Users)
            users.push_back({{"Username", u.Username}, {"Password", DigestOf(u.Password)}});
    }
    return {{"Enable", c.Enable},
            {"Users", users},
            {"SNI", c.SNI},
            {"Dest", c.Dest},
            {"ALPN", c.ALPN ? ordered_json(*c.ALPN) : ordered_json(nullptr)},
            {"Proxy", c.Proxy},
            {"RateLimit", c.RateLimit}};
}

ordered_json ToJSON(const reality::Config& c) {
    return {{"Dest", c.Dest},
            {"PrivateKey", DigestOf(c.PrivateKey)},
            {"ShortID", listOrNull(c.ShortID)},
            {"ServerNames", listOrNull(c.ServerNames)},
            {"MaxTimeDifference", c.MaxTimeDifference},
            {"Proxy", c.Proxy},
            {"LimitFallbackUpload", limitJSON(c.LimitFallbackUpload)},
            {"LimitFallbackDownload", limitJSON(c.LimitFallbackDownload)}};
}

ordered_json ToJSON(const TLSMirrorConfig& c) {
    ordered_json j = ordered_json::object();
    putIfSet(j, "primary-key", DigestOf(c.PrimaryKey));
    putIfSet(j, "dest", c.Dest);
    putIfSet(j, "proxy", c.Proxy);
    if (!c.ExplicitNonceCipherSuites.empty()) j["explicit-nonce-ciphersuites"] = c.ExplicitNonceCipherSuites;
    ordered_json defer = ordered_json::object();
    putIfSet(defer, "base-nanoseconds", c.DeferInstanceDerivedWriteTime.BaseNanoseconds);
    putIfSet(defer, "uniform-random-multiplier-nanoseconds",
             c.DeferInstanceDerivedWriteTime.UniformRandomMultiplierNanoseconds);
    j["defer-instance-derived-write-time"] = defer;
    ordered_json padding = ordered_json::object();
    putIfSet(padding, "enabled", c.TransportLayerPadding.Enabled);
    j["transport-layer-padding"] = padding;
    if (c.ConnectionEnrolment) {
        ordered_json e = ordered_json::object();
        putIfSet(e, "primary-ingress-outbound", c.ConnectionEnrolment->PrimaryIngressOutbound);
        putIfSet(e, "primary-egress-outbound", c.ConnectionEnrolment->PrimaryEgressOutbound);
        j["connection-enrolment"] = e;
    }
    putIfSet(j, "sequence-watermarking-enabled", c.SequenceWatermarkingEnabled);
    return j;
}

ordered_json ToJSON(const KcpTun& k) {
    return {{"enable", k.Enable},
            {"key", DigestOf(k.Key)},
            {"crypt", k.Crypt},
            {"mode", k.Mode},
            {"conn", k.Conn},
            {"autoexpire", k.AutoExpire},
            {"scavengettl", k.ScavengeTTL},
            {"mtu", k.MTU},
            {"ratelimit", k.RateLimit},
            {"sndwnd", k.SndWnd},
            {"rcvwnd", k.RcvWnd},
            {"datashard", k.DataShard},
            {"parityshard", k.ParityShard},
            {"dscp", k.DSCP},
            {"nocomp", k.NoComp},
            {"acknodelay", k.AckNodelay},
            {"nodelay", k.NoDelay},
            {"interval", k.Interval},
            {"resend", k.Resend},
            {"nc", k.NoCongestion},
            {"sockbuf", k.SockBuf},
            {"smuxver", k.SmuxVer},
            {"smuxbuf", k.SmuxBuf},
            {"framesize", k.FrameSize},
            {"streambuf", k.StreamBuf},
            {"keepalive", k.KeepAlive}};
}

ordered_json ToJSON(const MKCPConfig& c) {
    ordered_json j = ordered_json::object();
    putIfSet(j, "enable", c.Enable);
    putIfSet(j, "mtu", c.MTU);
    putIfSet(j, "tti", c.TTI);
    putIfSet(j, "uplink-capacity", c.UplinkCapacity);
    putIfSet(j, "downlink-capacity", c.DownlinkCapacity);
    putIfSet(j, "congestion", c.Congestion);
    putIfSet(j, "write-buffer", c.WriteBuffer);
    putIfSet(j, "read-buffer", c.ReadBuffer);
    putIfSet(j, "seed", DigestOf(c.Seed));
    putIfSet(j, "header", c.Header);
    return j;
}

ordered_json ToJSON(const MekyaConfig& c) {
    ordered_json j = ordered_json::object();
    putIfSet(j, "enable", c.Enable);
    putIfSet(j, "url", c.URL);
    putIfSet(j, "h2-pool-size", c.H2PoolSize);
    putIfSet(j, "max-write-delay", c.MaxWriteDelay);
    putIfSet(j, "max-request-size", c.MaxRequestSize);
    putIfSet(j, "polling-interval-initial", c.PollingIntervalInitial);
    putIfSet(j, "max-write-size", c.MaxWriteSize);
    putIfSet(j, "max-write-duration-ms", c.MaxWriteDurationMs);
    putIfSet(j, "max-simultaneous-write-connection", c.MaxSimultaneousWriteConnection);
    putIfSet(j, "packet-writing-buffer", c.PacketWritingBuffer);
    j["kcp"] = ToJSON(c.KCP);
    return j;
}

ordered_json ToJSON(const XHTTPConfig& c) {
    return {{"Path", c.Path},
            {"Host", c.Host},
            {"Mode", c.Mode},
            {"XPaddingBytes", c.XPaddingBytes},
            {"XPaddingObfsMode", c.XPaddingObfsMode},
            {"XPaddingKey", c.XPaddingKey},
            {"XPaddingHeader", c.XPaddingHeader},
            {"XPaddingPlacement", c.XPaddingPlacement},
            {"XPaddingMethod", c.XPaddingMethod},
            {"UplinkHTTPMethod", c.UplinkHTTPMethod},
            {"SessionPlacement", c.SessionPlacement},
            {"SessionKey", c.SessionKey},
            {"SeqPlacement", c.SeqPlacement},
            {"SeqKey", c.SeqKey},
            {"UplinkDataPlacement", c.UplinkDataPlacement},
            {"UplinkDataKey", c.UplinkDataKey},
            {"UplinkChunkSize", c.UplinkChunkSize},
            {"NoSSEHeader", c.NoSSEHeader},
            {"ScStreamUpServerSecs", c.ScStreamUpServerSecs},
            {"ScMaxBufferedPosts", c.ScMaxBufferedPosts},
            {"ScMaxEachPostBytes", c.ScMaxEachPostBytes}};
}

ordered_json ToJSON(const SimpleObfs& s) { return {{"Enable", s.Enable}, {"Mode", s.Mode}}; }

ordered_json ToJSON(const MuxOption& m) {
    ordered_json j = ordered_json::object();
    putIfSet(j, "padding", m.Padding);
    ordered_json brutal = {{"enabled", m.Brutal.Enabled}};
    putIfSet(brutal, "up", m.Brutal.Up);
    putIfSet(brutal, "down", m.Brutal.Down);
    j["brutal"] = brutal;
    return j;
}

std::string ResTLS::String() const { return Text(ToJSON(*this)); }

}  // namespace core::listenerconfig
