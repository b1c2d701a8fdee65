import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/sheets"

// Picks a colour: saturation and brightness on the square, hue on the bar below. It starts at
// a mid grey (tone 60); Confirm ends with the colour, Cancel with nothing.
CommonDialog {
    id: dialog
    title: AppLocalizations.palette
    property real hue: 0
    property real saturation: 0
    property real brightness: 0x91 / 255
    readonly property color picked: Qt.hsva(hue, saturation, brightness, 1)
    actions: [
        DialogTextButton { objectName: "cancel"; text: AppLocalizations.cancel; onPressedAction: dialog.close },
        DialogTextButton {
            objectName: "confirm"; text: AppLocalizations.confirm
            onPressedAction: function() { dialog.pop(dialog.picked) }
        }
    ]
    Item {
        width: dialog.bodyWidth
        height: square.height
        Rectangle {
            id: square
            objectName: "paletteSquare"
            width: parent.width
            height: Math.round(width * 0.66)
            radius: 12
            color: Qt.hsva(dialog.hue, 1, 1, 1)
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "white" }
                    GradientStop { position: 1; color: "transparent" }
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: "black" }
                }
            }
            Rectangle {
                width: 20; height: 20; radius: 10
                x: dialog.saturation * parent.width - 10
                y: (1 - dialog.brightness) * parent.height - 10
                color: dialog.picked
                border.color: "white"
                border.width: 2
            }
            MouseArea {
                anchors.fill: parent
                function pick(m) {
                    dialog.saturation = Math.max(0, Math.min(1, m.x / width));
                    dialog.brightness = Math.max(0, Math.min(1, 1 - m.y / height));
                }
                onPressed: function(m) { pick(m) }
                onPositionChanged: function(m) { pick(m) }
            }
        }
    }
    Item {
        width: dialog.bodyWidth
        height: 24
        Rectangle {
            id: hueBar
            objectName: "paletteHue"
            anchors.fill: parent
            radius: 12
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0 / 6; color: "#ff0000" }
                GradientStop { position: 1 / 6; color: "#ffff00" }
                GradientStop { position: 2 / 6; color: "#00ff00" }
                GradientStop { position: 3 / 6; color: "#00ffff" }
                GradientStop { position: 4 / 6; color: "#0000ff" }
                GradientStop { position: 5 / 6; color: "#ff00ff" }
                GradientStop { position: 6 / 6; color: "#ff0000" }
            }
            Rectangle {
                width: 24; height: 24; radius: 12
                x: dialog.hue * (parent.width - width)
                color: Qt.hsva(dialog.hue, 1, 1, 1)
                border.color: "white"
                border.width: 2
            }
            MouseArea {
                anchors.fill: parent
                function pick(m) { dialog.hue = Math.max(0, Math.min(1, m.x / width)) }
                onPressed: function(m) { pick(m) }
                onPositionChanged: function(m) { pick(m) }
            }
        }
    }
    Row {
        spacing: 12
        Rectangle {
            objectName: "palettePreview"
            width: 40; height: 40; radius: 20
            color: dialog.picked
            border.color: AppTheme.colors.outlineVariant
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: dialog.picked.toString().toUpperCase()
            color: AppTheme.colors.onSurfaceVariant
            font.pixelSize: 14
        }
    }
}
