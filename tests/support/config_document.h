#pragma once

// A configuration document of real-world size, generated: Shadowsocks, SOCKS5 and HTTP proxies on
// 127.0.0.1 ports, select and url-test groups over them, rules of the common kinds, and rule-set
// providers read from local files of the home directory. Shared by the configuration's tests and
// its parse benchmark.

#include <filesystem>
#include <string>

#include "tests/support/home.h"

namespace tests::support {

struct ConfigDocumentSize {
    int proxies = 5000;
    int groups = 100;
    int rules = 20000;  // the MATCH line included
    int ruleSets = 10;
    int setEntries = 1000;
};

// The rule-set files go under home/<dir>; the document names them relative to the home directory.
inline void WriteConfigRuleSets(const std::filesystem::path& home, const ConfigDocumentSize& size,
                                const std::string& dir = "rule-sets") {
    for (int s = 0; s < size.ruleSets; ++s) {
        std::string text;
        for (int i = 0; i < size.setEntries; ++i) {
            text += "+.d" + std::to_string(i) + ".set" + std::to_string(s) + ".example.org\n";
        }
        WriteFile(home / dir / ("set" + std::to_string(s) + ".txt"), text);
    }
}

inline std::string ProxyName(int i) { return "node " + std::to_string(i); }
inline std::string GroupName(int g) { return "group " + std::to_string(g); }

inline std::string ConfigDocument(const ConfigDocumentSize& size, const std::string& dir = "rule-sets") {
    std::string t = "mixed-port: 0\nallow-lan: false\nmode: rule\nlog-level: warning\n";
    t += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [127.0.0.1:53]\n";
    t += "proxies:\n";
    for (int i = 0; i < size.proxies; ++i) {
        const std::string head = "  - {name: \"" + ProxyName(i) +
                                 "\", server: 127.0.0.1, port: " + std::to_string(10000 + i % 50000) + ", ";
        switch (i % 3) {
            case 0:
                t += head + "type: ss, cipher: aes-128-gcm, password: \"pw" + std::to_string(i) +
                     "\", udp: true}\n";
                break;
            case 1:
                t += head + "type: socks5, udp: true}\n";
                break;
            default:
                t += head + "type: http, username: u, password: p}\n";
        }
    }
    t += "proxy-groups:\n";
    const int per = size.groups ? size.proxies / size.groups : 0;
    for (int g = 0; g < size.groups; ++g) {
        t += "  - name: \"" + GroupName(g) + "\"\n";
        if (g % 2) {
            t += "    type: url-test\n    url: http://127.0.0.1:1/generate_204\n    interval: 300\n";
        } else {
            t += "    type: select\n";
        }
        t += "    proxies:\n";
        // Every tenth group also lists the next group, so groups depend on groups.
        if (g % 10 == 0 && g + 1 < size.groups) t += "      - \"" + GroupName(g + 1) + "\"\n";
        for (int i = 0; i < per; ++i) t += "      - \"" + ProxyName(g * per + i) + "\"\n";
    }
    t += "rule-providers:\n";
    for (int s = 0; s < size.ruleSets; ++s) {
        t += "  set" + std::to_string(s) + ":\n    type: file\n    behavior: domain\n    format: text\n" +
             "    path: ./" + dir + "/set" + std::to_string(s) + ".txt\n";
    }
    t += "rules:\n";
    for (int s = 0; s < size.ruleSets; ++s) {
        t += "  - RULE-SET,set" + std::to_string(s) + "," + GroupName(s % (size.groups ? size.groups : 1)) +
             "\n";
    }
    const int plain = size.rules - size.ruleSets - 1;
    for (int r = 0; r < plain; ++r) {
        const std::string target = size.groups ? GroupName(r % size.groups) : "DIRECT";
        switch (r % 5) {
            case 0:
                t += "  - DOMAIN-SUFFIX,s" + std::to_string(r) + ".example.com," + target + "\n";
                break;
            case 1:
                t += "  - DOMAIN," + std::to_string(r) + ".example.net," + target + "\n";
                break;
            case 2:
                t += "  - DOMAIN-KEYWORD,kw" + std::to_string(r) + "," + target + "\n";
                break;
            case 3:
                t += "  - IP-CIDR,10." + std::to_string(r / 256 % 256) + "." + std::to_string(r % 256) +
                     ".0/24," + target + ",no-resolve\n";
                break;
            default:
                t += "  - DST-PORT," + std::to_string(1 + r % 65535) + "," + target + "\n";
        }
    }
    t += "  - MATCH,DIRECT\n";
    return t;
}

}  // namespace tests::support
