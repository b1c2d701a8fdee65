import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// One record's details in three sections (rows with an empty value left out, a section without
// rows without its header) and its proxy chain; tapping a row copies its value.
Rectangle {
    id: detail
    property string title: ""
    property var detail: ({})
    signal copy(string value)
    signal closed()
    color: AppTheme.surfaceLevel("card", AppTheme.revision)
    MouseArea { anchors.fill: parent }
    Row {
        id: bar
        x: 8
        height: 56
        spacing: 8
        TrackerIconButton { objectName: "closeDetail"; anchors.verticalCenter: parent.verticalCenter; glyph: "close"; onClicked: detail.closed() }
        Text { anchors.verticalCenter: parent.verticalCenter; text: detail.title; font.pixelSize: 18; font.weight: Font.DemiBold
               color: AppTheme.colors.onSurface }
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: sections.implicitHeight + 24
        clip: true
        Column {
            id: sections
            x: 16
            width: parent.width - 32
            spacing: 4
            Repeater {
                model: detail.detail.sections || []
                Column {
                    width: sections.width
                    visible: modelData.rows.length > 0
                    Text { text: modelData.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: AppTheme.colors.primary
                           topPadding: 12; bottomPadding: 4 }
                    Repeater {
                        model: modelData.rows
                        Item {
                            objectName: "detailRow:" + modelData.label
                            width: sections.width
                            height: Math.max(40, value.implicitHeight + 16)
                            MouseArea { anchors.fill: parent; onClicked: detail.copy(modelData.value) }
                            Text { id: label; anchors.verticalCenter: parent.verticalCenter; text: modelData.label; font.pixelSize: 14
                                   color: AppTheme.colors.onSurfaceVariant }
                            Text { id: value; anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                                   width: Math.min(implicitWidth, parent.width - label.implicitWidth - 20)
                                   horizontalAlignment: Text.AlignRight; wrapMode: Text.WrapAnywhere
                                   text: modelData.value; font.pixelSize: 14; color: AppTheme.colors.onSurface }
                        }
                    }
                }
            }
            Item {
                width: sections.width
                height: Math.max(40, chains.height + 16)
                Text { id: chainLabel; anchors.verticalCenter: parent.verticalCenter; text: AppLocalizations.proxyChains
                       font.pixelSize: 14; color: AppTheme.colors.onSurfaceVariant }
                Flow {
                    id: chains
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - chainLabel.implicitWidth - 20
                    layoutDirection: Qt.RightToLeft
                    spacing: 6
                    Repeater {
                        model: detail.detail.chains || []
                        Rectangle { height: 24; width: t.implicitWidth + 16; radius: 8; color: AppTheme.surfaceLevel("block", AppTheme.revision)
                                    Text { id: t; anchors.centerIn: parent; text: modelData; font.pixelSize: 12; color: AppTheme.colors.onSurfaceVariant } }
                    }
                }
            }
        }
    }
}
