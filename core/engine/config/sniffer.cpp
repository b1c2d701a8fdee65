#include "core/engine/config/sniffer.h"

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/textcase/textcase.h"
#include "core/engine/common/utils/ranges.h"
#include "core/engine/config/values.h"
#include "core/engine/log/log.h"

namespace core::config {

namespace {

std::optional<constant::sniffer::Type> snifferType(std::string_view name) {
    const std::string upper = textcase::ToUpper(name);
    for (auto t :
         {constant::sniffer::Type::TLS, constant::sniffer::Type::HTTP, constant::sniffer::Type::QUIC}) {
        if (upper == constant::sniffer::String(t)) return t;
    }
    return std::nullopt;
}

Result<sniffer::PortRanges> snifferPorts(const List<std::string>& texts) {
    auto ranges = utils::NewUnsignedRangesFromList<uint16_t>(orEmpty(texts));
    if (!ranges) return ranges.Err();
    return sniffer::PortRanges(ranges->begin(), ranges->end());
}

}  // namespace

Result<sniffer::Config> parseSniffer(const RawSniffer& snifferRaw, const RuleProviders& ruleProviders) {
    sniffer::Config cfg;
    cfg.Enable = snifferRaw.Enable;
    cfg.ForceDnsMapping = snifferRaw.ForceDnsMapping;
    cfg.ParsePureIp = snifferRaw.ParsePureIp;

    if (snifferRaw.Sniff && !snifferRaw.Sniff->empty()) {
        for (const auto& [name, entry] : *snifferRaw.Sniff) {
            auto ports = snifferPorts(entry.Ports);
            if (!ports) return ports.Err();
            const bool overrideDest = entry.OverrideDest.value_or(snifferRaw.OverrideDest);
            auto type = snifferType(name);
            if (!type) return gofmt::Errorf("not find the sniffer[%s]", name);
            cfg.Sniffers[*type] = {overrideDest, std::move(*ports)};
        }
    } else {
        const std::vector<std::string>& names = orEmpty(snifferRaw.Sniffing);
        if (cfg.Enable && !names.empty()) log::Warnln("Deprecated: Use Sniff instead");
        auto ports = snifferPorts(snifferRaw.Ports);
        if (!ports) return ports.Err();
        for (const std::string& name : names) {
            auto type = snifferType(name);
            if (!type) return gofmt::Errorf("not find the sniffer[%s]", name);
            cfg.Sniffers[*type] = {snifferRaw.OverrideDest, *ports};
        }
    }

    auto forceDomain =
        parseDomain(orEmpty(snifferRaw.ForceDomain), nullptr, "sniffer.force-domain", ruleProviders);
    if (!forceDomain) return gofmt::Errorf("error in force-domain, error:%w", forceDomain.Err());
    cfg.ForceDomain = std::move(*forceDomain);

    auto skipSrc =
        parseIPCIDR(orEmpty(snifferRaw.SkipSrcAddress), nullptr, "sniffer.skip-src-address", ruleProviders);
    if (!skipSrc) return gofmt::Errorf("error in skip-src-address, error:%w", skipSrc.Err());
    cfg.SkipSrcAddress = std::move(*skipSrc);

    auto skipDst =
        parseIPCIDR(orEmpty(snifferRaw.SkipDstAddress), nullptr, "sniffer.skip-dst-address", ruleProviders);
    if (!skipDst) return gofmt::Errorf("error in skip-dst-address, error:%w", skipDst.Err());
    cfg.SkipDstAddress = std::move(*skipDst);

    auto skipDomain =
        parseDomain(orEmpty(snifferRaw.SkipDomain), nullptr, "sniffer.skip-domain", ruleProviders);
    if (!skipDomain) return gofmt::Errorf("error in skip-domain, error:%w", skipDomain.Err());
    cfg.SkipDomain = std::move(*skipDomain);
    return cfg;
}

}  // namespace core::config
