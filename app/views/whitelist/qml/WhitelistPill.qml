import QtQuick
import ZelkVarnel.Theme
import "qrc:/widgets"

// A small capsule: an optional icon and a text in a colour on a light tint of it.
Rectangle {
    id: pill
    property string text: ""
    property string icon: ""
    property color tone: AppTheme.colors.primary
    property bool muted: false
    property bool mono: false
    readonly property color ink: muted ? AppTheme.colors.onSurfaceVariant : tone
    implicitWidth: row.implicitWidth + 16
    implicitHeight: 24
    radius: 12
    color: AppTheme.withAlpha(muted ? AppTheme.colors.onSurfaceVariant : tone, AppTheme.glassDark ? 0.22 : 0.12)
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        AppIcon { visible: pill.icon.length > 0; icon: pill.icon; size: 14; color: pill.ink; anchors.verticalCenter: parent.verticalCenter }
        Text {
            text: pill.text
            color: pill.ink
            font.pixelSize: 12
            font.weight: Font.Medium
            font.family: pill.mono ? "monospace" : Qt.application.font.family
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
