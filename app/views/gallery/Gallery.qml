import QtQuick
import ZelkVarnel.Logs
import ZelkVarnel.Rules
import ZelkVarnel.Scripts
import "qrc:/widgets/theme"
import "qrc:/views/logs"
import "qrc:/views/editor"
import "qrc:/views/rules"
import "qrc:/views/scripts"

// One page of the views, chosen by `galleryPage` (scripts write under `galleryFolder`), inside a page route as the shell shows it.
Item {
    id: root
    RingLogSource {
        id: ring
        Component.onCompleted: {
            var levels = ["info", "debug", "warning", "error", "info", "info", "silent"];
            var texts = ["[TCP] 127.0.0.1:53122 --> example.test:443 match DomainSuffix(example.test) using Proxy[node-1]",
                         "[DNS] resolve example.test A from udp://127.0.0.1:1053",
                         "[TCP] dial node-2 (match RuleSet(geolocation)) 127.0.0.1:53130 --> slow.test:80 error: i/o timeout",
                         "[APP] Optimistic database write failed: disk full",
                         "Start initial configuration in progress",
                         "Mixed(http+socks) proxy listening at: 127.0.0.1:7890",
                         "silent line \u0001 with a control byte"];
            for (var i = 0; i < 40; ++i) ring.append(levels[i % levels.length], texts[i % texts.length],
                                                     "2026-12-19 12:" + (10 + Math.floor(i / 10)) + ":0" + (i % 10));
        }
    }
    PageRoute {
        anchors.fill: parent
        Loader {
            anchors.fill: parent
            sourceComponent: galleryPage === "logs" ? logs : galleryPage === "script" ? script
                           : galleryPage === "loading" ? loading : galleryPage === "scripts" ? scripts
                           : galleryPage === "rules" ? rules : editor
        }
    }
    Component { id: logs; LogsView { source: ring } }
    MemoryScriptStore {
        id: scriptStore
        folder: galleryFolder
        Component.onCompleted: {
            add("Rename the proxies", "const main = (config) => config;");
            add("Add a rule for blocked.test in front of the profile's rules, whatever the profile says",
                "const main = (config) => config;");
            add("S1", "const main = (config) => config;");
        }
    }
    Component { id: scripts; ScriptsView { store: scriptStore } }
    MemoryRuleStore {
        id: ruleStore
        Component.onCompleted: {
            add("DOMAIN-SUFFIX,blocked.test,REJECT");
            add("DOMAIN-KEYWORD,tracker,REJECT");
            add("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve");
            add("DOMAIN,video.test,MATCH");
        }
    }
    Component { id: rules; AddedRulesView { store: ruleStore } }
    Component {
        id: editor
        EditorPage {
            title: "config.yaml"
            languages: ["yaml"]
            supportImport: true
            onSave: function() {}
            content: "# A profile\nmixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
                   + "dns:\n  enable: true\n  listen: 0.0.0.0:1053\n  nameserver:\n    - 127.0.0.1\n"
                   + "proxies:\n  - name: \"node-1\"\n    type: ss\n    server: 127.0.0.1\n    port: 8388\n"
                   + "    cipher: aes-128-gcm\n    udp: true\nrules:\n  - DOMAIN-SUFFIX,blocked.test,REJECT\n"
                   + "  - MATCH,DIRECT\n"
            Component.onCompleted: {
                controller.openFind();
                controller.findQuery = "port";
                controller.nextMatch();
            }
        }
    }
    Component {
        id: script
        EditorPage {
            title: "S1"
            titleEditable: true
            languages: ["javascript"]
            supportImport: true
            onSave: function() {}
            content: "// Override the profile\nconst main = (config) => {\n  /* keep the rules */\n"
                   + "  config[\"mixed-port\"] = 7891;\n  if (config.rules === undefined) {\n    config.rules = [];\n"
                   + "  }\n  return config;\n};\n"
        }
    }
    Component {
        id: loading
        EditorPage { title: "Loading"; languages: ["json"] }
    }
}
