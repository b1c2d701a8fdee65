#include "core/engine/listener/config/config.h"

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/netip/netip.h"

namespace core::listenerconfig {

namespace {

std::string trimSpace(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e &&
           (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\v' || s[b] == '\f'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' ||
                     s[e - 1] == '\v' || s[e - 1] == '\f'))
        --e;
    return std::string(s.substr(b, e - b));
}

std::vector<std::string> splitText(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t i = s.find(sep, at);
        out.emplace_back(s.substr(at, i == std::string_view::npos ? std::string_view::npos : i - at));
        if (i == std::string_view::npos) break;
        at = i + 1;
    }
    return out;
}

Error readText(const yaml::Value& v, std::string_view key, std::string& out) {
    if (v.IsNull()) return Error();
    if (!v.IsScalar()) return gofmt::Errorf("yaml: cannot unmarshal %s into tunnel %s", v.Tag(), key);
    out = v.Text();
    return Error();
}

}  // namespace

Error Tunnel::UnmarshalYAML(const yaml::Value& node) {
    if (!node.IsScalar() || node.IsNull()) {
        if (!node.IsMapping()) return gofmt::Errorf("yaml: cannot unmarshal %s into tunnel", node.Tag());
        Tunnel t;
        if (const yaml::Value* n = node.Find("network")) {
            if (n->IsSequence()) {
                for (const yaml::Value& e : n->AsSequence()) {
                    std::string s;
                    if (Error err = readText(e, "network", s)) return err;
                    t.Network.push_back(std::move(s));
                }
            } else if (!n->IsNull()) {
                return gofmt::Errorf("yaml: cannot unmarshal %s into tunnel network", n->Tag());
            }
        }
        if (const yaml::Value* v = node.Find("address"))
            if (Error err = readText(*v, "address", t.Address)) return err;
        if (const yaml::Value* v = node.Find("target"))
            if (Error err = readText(*v, "target", t.Target)) return err;
        if (const yaml::Value* v = node.Find("proxy"))
            if (Error err = readText(*v, "proxy", t.Proxy)) return err;
        *this = std::move(t);
        return Error();
    }
    const std::string& text = node.Text();
    std::vector<std::string> parts = splitText(text, ',');
    for (std::string& p : parts) p = trimSpace(p);
    if (parts.size() != 3 && parts.size() != 4) return gofmt::Errorf("invalid tunnel config %s", text);
    Tunnel t;
    for (std::string& n : splitText(parts[0], '/')) {
        if (n != "tcp" && n != "udp") return gofmt::Errorf("invalid tunnel network %s", n);
        t.Network.push_back(std::move(n));
    }
    for (size_t i = 1; i <= 2; ++i)
        if (!netip::SplitHostPort(parts[i]))
            return gofmt::Errorf("invalid tunnel target or address %s", parts[i]);
    t.Address = parts[1];
    t.Target = parts[2];
    if (parts.size() == 4) t.Proxy = parts[3];
    *this = std::move(t);
    return Error();
}

// ---- user stores -----------------------------------------------------------------------------

namespace {

class memoryAuthenticator final : public auth::Authenticator {
  public:
    explicit memoryAuthenticator(const std::vector<std::pair<std::string, std::string>>& users) {
        for (const auto& [name, pass] : users) {
            if (!passwords_.contains(name)) names_.push_back(name);
            passwords_[name] = pass;
        }
    }
    std::vector<std::string> Users() const override { return names_; }
    bool Verify(std::string_view user, std::string_view pass) const override {
        auto it = passwords_.find(std::string(user));
        return it != passwords_.end() && it->second == pass;
    }

  private:
    std::vector<std::string> names_;
    std::unordered_map<std::string, std::string> passwords_;
};

}  // namespace

auth::AuthenticatorPtr NewAuthenticator(const std::vector<std::pair<std::string, std::string>>& users) {
    return std::make_shared<memoryAuthenticator>(users);
}

// ---- records ---------------------------------------------------------------------------------

std::optional<TLSMirrorTransportEnrolment> Build(const std::optional<TLSMirrorConnectionEnrolment>& e) {
    if (!e) return std::nullopt;
    return TLSMirrorTransportEnrolment{e->PrimaryIngressOutbound, e->PrimaryEgressOutbound};
}

TLSMirrorTransportTimeSpec Build(const TLSMirrorTimeSpec& t) {
    return {t.BaseNanoseconds, t.UniformRandomMultiplierNanoseconds};
}

bool Build(const TLSMirrorTransportLayerPadding& p) { return p.Enabled; }

MKCPTransportConfig Build(const MKCPConfig& c) {
    return {c.MTU,        c.TTI,  c.UplinkCapacity, c.DownlinkCapacity, c.Congestion, c.WriteBuffer,
            c.ReadBuffer, c.Seed, c.Header};
}

MekyaTransportConfig Build(const MekyaConfig& c) {
    return {Build(c.KCP),
            c.URL,
            c.H2PoolSize,
            c.MaxWriteDelay,
            c.MaxRequestSize,
            c.PollingIntervalInitial,
            c.MaxWriteSize,
            c.MaxWriteDurationMs,
            c.MaxSimultaneousWriteConnection,
            c.PacketWritingBuffer};
}

}  // namespace core::listenerconfig
