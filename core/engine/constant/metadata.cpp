#include "core/engine/constant/metadata.h"

#include <charconv>

#include <nlohmann/json.hpp>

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

void to_json(nlohmann::ordered_json& j, const MetadataFields& m) {
    auto geo = [](const GeoIPList& list) { return list ? nlohmann::ordered_json(*list) : nlohmann::ordered_json(nullptr); };
    j = nlohmann::ordered_json::object();
    j["network"] = std::string(String(m.NetWork));
    j["type"] = std::string(String(m.Type));
    j["sourceIP"] = IPText(m.SrcIP);
    j["destinationIP"] = IPText(m.DstIP);
    j["sourceGeoIP"] = geo(m.SrcGeoIP);
    j["destinationGeoIP"] = geo(m.DstGeoIP);
    j["sourceIPASN"] = m.SrcIPASN;
    j["destinationIPASN"] = m.DstIPASN;
    j["sourcePort"] = std::to_string(m.SrcPort);
    j["destinationPort"] = std::to_string(m.DstPort);
    j["inboundIP"] = IPText(m.InIP);
    j["inboundPort"] = std::to_string(m.InPort);
    j["inboundName"] = m.InName;
    j["inboundUser"] = m.InUser;
    j["rematchName"] = m.RematchName;
    j["host"] = m.Host;
    j["dnsMode"] = std::string(String(m.DNSMode));
    j["uid"] = m.Uid;
    j["process"] = m.Process;
    j["processPath"] = m.ProcessPath;
    j["specialProxy"] = m.SpecialProxy;
    j["specialRules"] = m.SpecialRules;
    j["remoteDestination"] = m.RemoteDst;
    j["dscp"] = m.DSCP;
    j["sniffHost"] = m.SniffHost;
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
