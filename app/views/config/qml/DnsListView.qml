import QtQuick
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets/sheets"

// The DNS section laid over every profile's document: the override switch, then the options and
// the fallback filter. Nothing reaches the core until the current profile is applied again.
ConfigList {
    id: list
    required property DnsSettings settings
    // The page its list pages open over: the nearest ConfigPage.
    property Item page: {
        for (var p = list.parent; p; p = p.parent) if (typeof p.openPage === "function") return p;
        return null;
    }
    function v(path) { settings.revision; return settings.value(path) }
    function openList(path, title, maxLength) {
        page.openPage(listPage, { title: title, items: v(path), maxLength: maxLength },
                      function(r) { if (r !== undefined) list.settings.setValue(path, r) });
    }

    ConfigSection {
        ConfigRow {
            objectName: "overrideDnsItem"
            kind: "toggle"
            title: AppLocalizations.overrideDns; subtitle: AppLocalizations.overrideDnsDesc
            value: list.v("overrideDns")
            onChangedAction: function(on) { list.settings.setValue("overrideDns", on) }
        }
    }
    ConfigSection {
        title: AppLocalizations.options
        Repeater {
            model: [
                { kind: "toggle", path: "patch.dns.enable", title: AppLocalizations.status, subtitle: AppLocalizations.statusDesc, name: "status" },
                { kind: "text", path: "patch.dns.listen", title: AppLocalizations.listen, max: 255, name: "listen" },
                { kind: "toggle", path: "patch.dns.use-hosts", title: AppLocalizations.useHosts, name: "useHosts" },
                { kind: "toggle", path: "patch.dns.use-system-hosts", title: AppLocalizations.useSystemHosts, name: "useSystemHosts" },
                { kind: "toggle", path: "patch.dns.ipv6", title: "IPv6", name: "ipv6" },
                { kind: "toggle", path: "patch.dns.respect-rules", title: AppLocalizations.respectRules, subtitle: AppLocalizations.respectRulesDesc, name: "respectRules" },
                { kind: "toggle", path: "patch.dns.prefer-h3", title: "PreferH3", subtitle: AppLocalizations.preferH3Desc, name: "preferH3" },
                { kind: "mode", path: "patch.dns.enhanced-mode", title: AppLocalizations.dnsMode, name: "dnsMode" },
                { kind: "text", path: "patch.dns.fake-ip-range", title: AppLocalizations.fakeipRange, max: 64, name: "fakeIpRange" },
                { kind: "list", path: "patch.dns.fake-ip-filter", title: AppLocalizations.fakeipFilter, max: 512, name: "fakeIpFilter" },
                { kind: "list", path: "patch.dns.default-nameserver", title: AppLocalizations.defaultNameserver, subtitle: AppLocalizations.defaultNameserverDesc, max: 2048, name: "defaultNameserver" },
                { kind: "map", path: "patch.dns.nameserver-policy", title: AppLocalizations.nameserverPolicy, subtitle: AppLocalizations.nameserverPolicyDesc, name: "nameserverPolicy" },
                { kind: "list", path: "patch.dns.nameserver", title: AppLocalizations.nameserver, subtitle: AppLocalizations.nameserverDesc, max: 2048, name: "nameserver" },
                { kind: "list", path: "patch.dns.fallback", title: AppLocalizations.fallback, subtitle: AppLocalizations.fallbackDesc, max: 2048, name: "fallback" },
                { kind: "list", path: "patch.dns.proxy-server-nameserver", title: AppLocalizations.proxyNameserver, subtitle: AppLocalizations.proxyNameserverDesc, max: 2048, name: "proxyNameserver" }
            ]
            DnsRow { owner: list }
        }
    }
    ConfigSection {
        title: AppLocalizations.fallbackFilter
        Repeater {
            model: [
                { kind: "toggle", path: "patch.dns.fallback-filter.geoip", title: "Geoip", name: "geoip" },
                { kind: "text", path: "patch.dns.fallback-filter.geoip-code", title: AppLocalizations.geoipCode, max: 16, name: "geoipCode" },
                { kind: "list", path: "patch.dns.fallback-filter.geosite", title: "Geosite", max: 128, name: "geosite" },
                { kind: "list", path: "patch.dns.fallback-filter.ipcidr", title: AppLocalizations.ipcidr, max: 64, name: "ipcidr" },
                { kind: "list", path: "patch.dns.fallback-filter.domain", title: AppLocalizations.domain, max: 512, name: "domain" }
            ]
            DnsRow { owner: list }
        }
    }
    Component { id: listPage; ListInputPage {} }
    Component { id: mapPage; MapInputPage {} }
    function openMap(path, title) {
        page.openPage(mapPage, { title: title, map: settings.pairs(path) },
                      function(r) { if (r !== undefined) list.settings.setValue(path, r) });
    }
}
