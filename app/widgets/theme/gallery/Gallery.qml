import QtQuick
import ZelkVarnel.Theme
import "qrc:/widgets/theme"

// Every theme-level component of the kit, in the app's current theme.
AppFloor {
    id: root
    width: 960
    height: 1100

    PageRoute {
        anchors.fill: parent
        canGoBack: true
        CommonScaffold {
            anchors.fill: parent
            title: "Kit gallery"
            isLoading: true
            searchState: ({ onSearch: function(text) {}, autoAddSearch: true })
            actions: [ToolbarIconButton { glyph: "close"; tooltip: "Close" }]
            floatingActionButton: GlassButton {
                circle: true
                implicitWidth: 56
                implicitHeight: 56
                onPressedAction: function() {}
                ThemeIcon { anchors.centerIn: parent; glyph: "search" }
            }
            Component.onCompleted: { addKeyword("keyword"); addKeyword("another") }

            Flickable {
                objectName: "galleryBody"
                anchors.fill: parent
                contentHeight: column.height + 120
                Column {
                    id: column
                    x: 16
                    width: parent.width - 32
                    spacing: 16

                    GlassSectionLabel { width: parent.width; label: "Glass surfaces" }
                    Row {
                        spacing: 12
                        GlassSurface { kind: "panel"; width: 140; height: 80 }
                        GlassSurface { kind: "tile"; width: 140; height: 80; raised: true }
                        GlassSurface { kind: "tile"; borderRadius: 1000; width: 140; height: 40 }
                        GlassSurface { circle: true; width: 80; height: 80 }
                        GlassButton {
                            width: 140; height: 48
                            onPressedAction: function() {}
                            Text { anchors.centerIn: parent; text: "Glass button"; color: AppTheme.colors.onSurface }
                        }
                    }
                    Row {
                        spacing: 12
                        GlassIconBadge { size: 30; icon: Component { ThemeIcon { glyph: "search" } } }
                        GlassIconBadge { size: 36; color: AppTheme.toneColor("success", AppTheme.revision); icon: Component { ThemeIcon { glyph: "close" } } }
                        GlassPill { label: "Pill" }
                        GlassPill { label: "mono 127.0.0.1"; mono: true; color: AppTheme.toneColor("warning", AppTheme.revision) }
                        GlassPill { label: "danger"; icon: "\u25CF"; color: AppTheme.toneColor("danger", AppTheme.revision) }
                    }
                    GlassSegmented {
                        id: segmented
                        width: 420
                        items: ["Connections", "Requests", "Logs"]
                        value: "Requests"
                        onChanged: function(item) { value = item }
                    }

                    GlassSectionLabel { width: parent.width; label: "Motion" }
                    Row {
                        spacing: 12
                        FadeBox { width: 60; height: 40; component: Component { Rectangle { implicitWidth: 40; implicitHeight: 40; radius: 8; color: AppTheme.colors.primary } } }
                        FadeThroughBox { width: 60; height: 40; component: Component { Rectangle { implicitWidth: 40; implicitHeight: 40; color: AppTheme.colors.secondary } } }
                        FadeScaleBox { width: 60; height: 40; component: Component { Rectangle { implicitWidth: 40; implicitHeight: 40; radius: 20; color: AppTheme.colors.tertiary } } }
                        CommonExpandIcon { expanded: false }
                        CommonExpandIcon { expanded: true }
                        FadeScaleEnterBox { Rectangle { width: 40; height: 40; color: AppTheme.colors.primaryContainer } }
                        FadeSlideEnterBox { Rectangle { width: 40; height: 40; color: AppTheme.colors.secondaryContainer } }
                    }

                    GlassSectionLabel { width: parent.width; label: "Colour schemes" }
                    Row {
                        spacing: 12
                        ColorSchemeBox { isSelected: true }
                        ColorSchemeBox { primaryColor: "#E53935" }
                        ColorSchemeBox { primaryColor: "#43A047" }
                        ColorSchemeBox { primaryColor: "#8E24AA" }
                        ColorSchemeBox { primaryColor: "#FB8C00" }
                    }
                    Row {
                        spacing: 6
                        Repeater {
                            model: ["page", "card", "block", "inset"]
                            Rectangle {
                                required property string modelData
                                width: 90; height: 40; radius: 8
                                color: AppTheme.surfaceLevel(modelData, AppTheme.revision)
                                Text { anchors.centerIn: parent; text: modelData; color: AppTheme.glass.mutedText }
                            }
                        }
                        Repeater {
                            model: [-1, 120, 800]
                            Rectangle {
                                required property int modelData
                                width: 60; height: 40; radius: 8
                                color: AppTheme.delayColor(modelData, AppTheme.revision)
                            }
                        }
                    }

                    GlassSectionLabel { width: parent.width; label: "Type scale" }
                    Column {
                        spacing: 2
                        Repeater {
                            model: ["display", "largeTitle", "title1", "pageTitle", "title2", "title3", "headline",
                                    "body", "callout", "subheadline", "footnote", "caption1", "caption2"]
                            Text {
                                required property string modelData
                                readonly property var style: AppTheme.textStyle(modelData)
                                text: modelData + " " + style.pixelSize.toFixed(1)
                                font.pixelSize: style.pixelSize
                                font.weight: style.weight
                                color: AppTheme.colors.onSurface
                            }
                        }
                    }

                    GlassSectionLabel { width: parent.width; label: "Input border" }
                    Row {
                        spacing: 12
                        InputBorder { width: 220; height: 56; color: AppTheme.colors.outline }
                        InputBorder { width: 220; height: 56; color: AppTheme.colors.primary; borderWidth: 2; gapStart: 12; gapExtent: 40; gapPercentage: 1 }
                        FocusRing { width: 120; height: 40; focused: true; GlassSurface { anchors.fill: parent; kind: "tile"; borderRadius: 16 } }
                    }
                    ExternalDismissible { width: 300; GlassSurface { width: 300; height: 40; kind: "tile" } }
                }
            }
        }
    }
}
