#include "core/engine/constant/metadata.h"

#include <charconv>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "core/engine/common/gofmt/json.h"

namespace core::constant {

namespace {

std::string JoinBracketed(const std::string& host, uint16_t port) {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::string IPText(const netip::Addr& a) { return a.IsValid() ? a.String() : std::string(); }

}  // namespace

Metadata& Metadata::operator=(const Metadata& o) {
    if (this != &o) {
        MetadataFields copy = o.Snapshot();
        std::lock_guard lock(mu_);
        static_cast<MetadataFields&>(*this) = std::move(copy);
    }
    return *this;
}

MetadataFields Metadata::Snapshot() const {
    std::lock_guard lock(mu_);
    return static_cast<const MetadataFields&>(*this);
}

std::string Metadata::RemoteAddress() const {
    std::string host = !Host.empty() ? Host : DstIP.IsValid() ? DstIP.String() : std::string("<nil>");
    return JoinBracketed(host, DstPort);
}

std::string Metadata::SourceAddress() const { return JoinBracketed(SrcIP.String(), SrcPort); }

netip::AddrPort Metadata::SourceAddrPort() const { return netip::AddrPort(SrcIP.Unmap(), SrcPort); }

std::string Metadata::SourceDetail() const {
    if (Type == constant::Type::Inner) return "korvan";
    if (!Process.empty() && Uid != 0) {
        return SourceAddress() + "(" + Process + ", uid=" + std::to_string(Uid) + ")";
    }
    if (Uid != 0) return SourceAddress() + "(uid=" + std::to_string(Uid) + ")";
    if (!Process.empty()) return SourceAddress() + "(" + Process + ")";
    return SourceAddress();
}

int Metadata::AddrType() const {
    if (!Host.empty() || !DstIP.IsValid()) return static_cast<int>(constant::AddrType::DomainName);
    if (DstIP.Is4()) return static_cast<int>(constant::AddrType::IPv4);
    return static_cast<int>(constant::AddrType::IPv6);
}

MetadataPtr Metadata::Pure() {
    if ((DNSMode == constant::DNSMode::RedirHost || DNSMode == constant::DNSMode::Hosts) && DstIP.IsValid()) {
        auto copy = Clone();
        copy->Host.clear();
        return copy;
    }
    return shared_from_this();
}

MetadataPtr Metadata::Clone() const { return std::make_shared<Metadata>(Snapshot()); }

netip::AddrPort Metadata::AddrPort() const { return netip::AddrPort(DstIP.Unmap(), DstPort); }

net::AddrPtr Metadata::UDPAddr() const {
    if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return nullptr;
    return net::UDPAddr(AddrPort());
}

std::string Metadata::String() const {
    if (!Host.empty()) return Host;
    if (DstIP.IsValid()) return DstIP.String();
    return "<nil>";
}

Error Metadata::SetRemoteAddr(const net::AddrPtr& addr) {
    if (!addr) return {};
    if (auto raw = addr->RawAddr()) {
        if (!SetRemoteAddr(raw)) return {};
    }
    if (auto ap = addr->AddrPort(); ap && ap->Port() != 0) {
        DstPort = ap->Port();
        if (ap->Address().IsValid()) {
            DstIP = ap->Address().Unmap();
            return {};
        }
        if (auto domain = addr->AddrString()) {
            Host = *domain;
            return {};
        }
    }
    return SetRemoteAddress(addr->String());
}

Error Metadata::SetRemoteAddress(std::string_view hostport) {
    auto split = netip::SplitHostPort(hostport);
    if (!split) return split.Err();
    uint16_t port = 0;
    const std::string& p = split->port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 10);
    if (ec != std::errc() || end != p.data() + p.size() || p.empty()) port = 0;
    if (auto ip = netip::ParseAddr(split->host)) {
        Host.clear();
        DstIP = ip->Unmap();
    } else {
        Host = split->host;
        DstIP = netip::Addr();
    }
    DstPort = port;
    return {};
}

void Metadata::SwapSrcDst() {
    std::swap(SrcIP, DstIP);
    std::swap(SrcPort, DstPort);
    std::swap(SrcIPASN, DstIPASN);
    std::swap(SrcGeoIP, DstGeoIP);
}

namespace {

// The JSON keys in order, each with its value as text, number or GeoIP list; both JSON forms walk
// this one list.
template <class F>
void visitJSONFields(const MetadataFields& m, F&& f) {
    f("network", std::string(String(m.NetWork)));
    f("type", std::string(String(m.Type)));
    f("sourceIP", IPText(m.SrcIP));
    f("destinationIP", IPText(m.DstIP));
    f("sourceGeoIP", m.SrcGeoIP);
    f("destinationGeoIP", m.DstGeoIP);
    f("sourceIPASN", m.SrcIPASN);
    f("destinationIPASN", m.DstIPASN);
    f("sourcePort", std::to_string(m.SrcPort));
    f("destinationPort", std::to_string(m.DstPort));
    f("inboundIP", IPText(m.InIP));
    f("inboundPort", std::to_string(m.InPort));
    f("inboundName", m.InName);
    f("inboundUser", m.InUser);
    f("rematchName", m.RematchName);
    f("host", m.Host);
    f("dnsMode", std::string(String(m.DNSMode)));
    f("uid", uint64_t{m.Uid});
    f("process", m.Process);
    f("processPath", m.ProcessPath);
    f("specialProxy", m.SpecialProxy);
    f("specialRules", m.SpecialRules);
    f("remoteDestination", m.RemoteDst);
    f("dscp", uint64_t{m.DSCP});
    f("sniffHost", m.SniffHost);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const MetadataFields& m) {
    j = nlohmann::ordered_json::object();
    visitJSONFields(m, [&j](const char* key, const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, GeoIPList>) {
            j[key] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
        } else {
            j[key] = v;
        }
    });
}

void AppendJSON(std::string& out, const MetadataFields& m) {
    char sep = '{';
    visitJSONFields(m, [&](const char* key, const auto& v) {
        out += sep;
        sep = ',';
        out += '"';
        out += key;
        out += "\":";
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, GeoIPList>) {
            if (!v) {
                out += "null";
                return;
            }
            char open = '[';
            for (const std::string& code : *v) {
                out += open;
                open = ',';
                gofmt::AppendJSONString(out, code);
            }
            out += v->empty() ? "[]" : "]";
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
        } else {
            gofmt::AppendJSONString(out, v);
        }
    });
    out += '}';
}

void AppendJSON(std::string& out, const MetadataPtr& m) {
    if (!m) {
        out += "null";
        return;
    }
    AppendJSON(out, m->Snapshot());
}

void to_json(nlohmann::ordered_json& j, const MetadataPtr& m) {
    if (!m) {
        j = nullptr;
        return;
    }
    to_json(j, m->Snapshot());
}

std::string Chain::String() const {
    if (empty()) return {};
    if (size() == 1) return front();
    return back() + "[" + front() + "]";
}

void ConnChains::Append(std::string name, std::string provider) {
    std::lock_guard lock(mu_);
    chain_.push_back(std::move(name));
    providerChain_.push_back(std::move(provider));
}

Chain ConnChains::Chains() const {
    std::lock_guard lock(mu_);
    return chain_;
}

Chain ConnChains::ProviderChains() const {
    std::lock_guard lock(mu_);
    return providerChain_;
}

}  // namespace core::constant
