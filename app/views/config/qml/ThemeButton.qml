import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"

// A filled (primary) or tonal button of the theme screen's headers: a label, or an icon alone
// named for assistive tools by `tooltip`.
T.Button {
    id: control
    property bool tonal: false
    property string iconName: ""
    property string tooltip: ""
    property var onPressedAction: null
    readonly property color foreground: tonal ? AppTheme.colors.onSecondaryContainer : AppTheme.colors.onPrimary
    implicitHeight: 40
    implicitWidth: iconName !== "" ? 40 : Math.max(64, label.implicitWidth + 32)
    Accessible.name: tooltip !== "" ? tooltip : text
    onClicked: if (onPressedAction) onPressedAction()
    contentItem: Item {
        Text {
            id: label
            visible: control.iconName === ""
            anchors.centerIn: parent
            text: control.text
            color: control.foreground
            font.pixelSize: 14
            font.weight: Font.Medium
        }
        AppIcon {
            visible: control.iconName !== ""
            anchors.centerIn: parent
            icon: control.iconName || "add"
            size: 20
            color: control.foreground
        }
    }
    background: Rectangle {
        radius: height / 2
        color: control.tonal ? AppTheme.colors.secondaryContainer : AppTheme.colors.primary
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.foreground
            opacity: control.pressed ? 0.12 : control.hovered ? 0.08 : 0
        }
    }
}
