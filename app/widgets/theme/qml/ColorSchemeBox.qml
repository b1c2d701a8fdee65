import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// The selectable swatch of the theme settings: a square card previewing the scheme of one primary
// colour (the system colour, with an eyedropper mark, when none is given).
T.Button {
    id: control
    property color primaryColor: "transparent"
    property bool isSelected: false
    property var onPressedAction: null
    readonly property bool systemColor: primaryColor.a === 0
    readonly property alias scheme: box.scheme
    implicitWidth: 88
    implicitHeight: implicitWidth
    width: implicitWidth
    height: width
    onClicked: if (onPressedAction) onPressedAction()
    clip: true

    PrimaryColorBox { id: box; primaryColor: control.primaryColor }

    background: Superellipse {
        radius: 16
        color: AppTheme.glass.tile
        borderColor: control.isSelected ? box.scheme.colors.primary : "transparent"
        borderWidth: control.isSelected ? 2 : 0
    }
    contentItem: Item {
        Item {
            id: circle
            width: 72
            height: 72
            anchors.centerIn: parent
            // Left half primary; the right half secondary over tertiary.
            Canvas {
                anchors.fill: parent
                // The three roles it paints, so that a change of any of them repaints it.
                property var colors: [box.scheme.colors.primary, box.scheme.colors.secondary, box.scheme.colors.tertiary]
                onColorsChanged: requestPaint()
                onPaint: {
                    var ctx = getContext("2d");
                    ctx.reset();
                    ctx.beginPath();
                    ctx.arc(36, 36, 36, 0, 2 * Math.PI);
                    ctx.clip();
                    ctx.fillStyle = colors[0];
                    ctx.fillRect(0, 0, 36, 72);
                    ctx.fillStyle = colors[1];
                    ctx.fillRect(36, 0, 36, 36);
                    ctx.fillStyle = colors[2];
                    ctx.fillRect(36, 36, 36, 36);
                }
            }
        }
        Rectangle {
            visible: control.isSelected
            anchors.centerIn: parent
            width: 24; height: 24; radius: 12
            color: box.scheme.colors.primary
            Text { anchors.centerIn: parent; text: "\u2713"; color: box.scheme.colors.onPrimary; font.pixelSize: 16 }
        }
        Text {
            objectName: "eyedropper"
            visible: control.systemColor
            text: "\u25C9"
            font.pixelSize: 20
            color: AppTheme.colors.onSurfaceVariant
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 4
        }
    }
}
