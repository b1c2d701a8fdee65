import QtQuick
import "qrc:/widgets"
import ZelkVarnel.Widgets

// Every kit component, light, dark and pure black, at text scales 0.8, 1 and 1.4.
Window {
    id: window
    width: 1500
    height: grid.height
    visible: true
    title: "Kit gallery"
    color: "#808080"

    Grid {
        id: grid
        columns: 3
        spacing: 8
        padding: 8
        Repeater {
            model: [
                { "theme": "light", "scale": 0.8 }, { "theme": "dark", "scale": 0.8 }, { "theme": "black", "scale": 0.8 },
                { "theme": "light", "scale": 1.0 }, { "theme": "dark", "scale": 1.0 }, { "theme": "black", "scale": 1.0 },
                { "theme": "light", "scale": 1.4 }, { "theme": "dark", "scale": 1.4 }, { "theme": "black", "scale": 1.4 },
            ]
            delegate: Rectangle {
                id: panel
                required property var modelData
                readonly property bool dark: modelData.theme !== "light"
                readonly property var scheme: (dark ? Widgets.darkScheme : Widgets.lightScheme)
                // As tall as its content at its scale, which wraps within the panel's width.
                readonly property real innerWidth: width / modelData.scale - 16
                width: 480
                height: (content.height + 16) * modelData.scale
                clip: true
                color: modelData.theme === "black" ? "black" : scheme.surface
                Item {
                    width: parent.width / panel.modelData.scale
                    height: parent.height / panel.modelData.scale
                    scale: panel.modelData.scale
                    transformOrigin: Item.TopLeft
                    Column {
                        id: content
                        x: 8; y: 8
                        spacing: 6
                        Text { text: panel.modelData.theme + " · " + panel.modelData.scale; color: panel.scheme.onSurface }
                        Flow {
                            width: panel.innerWidth
                            spacing: 4
                            Repeater {
                                model: ["add", "close", "check", "search", "refresh", "sync", "sort", "edit", "delete_outline",
                                        "content_copy", "qr_code_scanner_rounded", "chevron_right", "bolt", "shield_rounded",
                                        "key_rounded", "schedule_rounded", "hub_rounded", "lan_rounded", "palette_rounded",
                                        "tune", "settings_rounded", "keyboard_rounded", "cloud_sync_rounded", "info_rounded", "delete"]
                                AppIcon { required property string modelData; icon: modelData; size: 20; color: panel.scheme.onSurfaceVariant }
                            }
                        }
                        Flow {
                            width: panel.innerWidth
                            spacing: 6
                            CommonCard { id: c1; dark: panel.dark; padding: 10; Text { text: "plain"; color: c1.foreground } }
                            CommonCard { id: c2; dark: panel.dark; padding: 10; isSelected: true; Text { text: "selected"; color: c2.foreground } }
                            CommonCard { id: c3; dark: panel.dark; padding: 10; type: "filled"; isSelected: true; Text { text: "filled"; color: c3.foreground } }
                            CommonCard { id: c4; dark: panel.dark; padding: 10; isError: true; Text { text: "error"; color: c4.foreground } }
                            SelectionBadge { icon: "check"; dark: panel.dark }
                            SelectionBadge { icon: "check"; tonal: true; dark: panel.dark }
                            SelectIcon { dark: panel.dark }
                        }
                        Flow {
                            width: panel.innerWidth
                            spacing: 6
                            CommonChip { label: "info"; dark: panel.dark }
                            CommonChip { label: "keyword"; deletable: true; dark: panel.dark }
                            MetaChip { label: "1.2 MB"; dark: panel.dark }
                            EmojiText { plainText: "Tokyo 🇯🇵 node"; color: panel.scheme.onSurface }
                            AnimatedGlyph { icon: "settings_rounded"; selected: true; color: panel.scheme.primary }
                            GlyphIcon { width: 24; height: 24; icon: "playPause"; morph: 1; fill: 1; color: panel.scheme.primary }
                        }
                        Flow {
                            width: panel.innerWidth
                            spacing: 6
                            SurfaceCard {
                                dark: panel.dark
                                width: 200; height: 70
                                TrafficChart {
                                    anchors.fill: parent
                                    capacity: 30
                                    version: 30
                                    values: [0, 0, 0, 2000, 9000, 30000, 12000, 5000, 4000, 4000, 8000, 60000, 20000, 6000, 3000,
                                             3000, 3000, 90000, 40000, 10000, 5000, 3000, 2000, 1000, 0, 0, 5000, 7000, 3000, 1000]
                                    color: panel.scheme.primary
                                }
                            }
                            SurfaceCard {
                                dark: panel.dark
                                width: 120; height: 70
                                LineChart {
                                    anchors.fill: parent
                                    anchors.margins: 8
                                    points: [Qt.point(0, 3), Qt.point(1, 5), Qt.point(2, 4), Qt.point(3, 8), Qt.point(4, 6)]
                                    color: panel.scheme.primary
                                }
                            }
                            InfoHeader { width: 140; label: "Section"; iconName: "info_rounded"; dark: panel.dark }
                        }
                        Flow {
                            width: panel.innerWidth
                            spacing: 6
                            DisabledMask { disabled: true; Rectangle { width: 60; height: 24; color: panel.scheme.primary } }
                            CommonTargetIcon { width: 28; height: 28; src: ""; color: panel.scheme.onSurfaceVariant }
                        }
                    }
                }
            }
        }
    }
}
