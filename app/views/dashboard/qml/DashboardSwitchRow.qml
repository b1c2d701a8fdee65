import QtQuick
import ZelkVarnel.Theme
import "qrc:/widgets"
import "qrc:/widgets/sheets"

// A block with a badge, a title over a subtitle and a switch; a tap on the row flips the switch.
// The badge is a lobed shape in the primary colour while on, a circle in the card colour while
// off; `showIcon` false leaves it out (the caller decides for all its rows alike).
Item {
    id: row
    property string icon: ""
    property string title: ""
    property string subtitle: ""
    property bool value: false
    property bool showIcon: true
    property real iconSize: 38
    property real radius: 20
    property color color: AppTheme.surfaceLevel("block", AppTheme.revision)
    property real padLeft: 10
    property real padRight: 12
    property real padTop: 10
    property real padBottom: 10
    // Called with the new value, from the switch or a tap on the row.
    property var onChangedAction: null
    objectName: "switchRow:" + title
    implicitHeight: Math.max(showIcon ? iconSize : 0, 40, texts.implicitHeight) + padTop + padBottom
    Accessible.name: title

    Superellipse { anchors.fill: parent; radius: row.radius; color: row.color }
    MouseArea {
        anchors.fill: parent
        onClicked: if (row.onChangedAction) row.onChangedAction(!row.value)
    }
    Item {
        id: badge
        visible: row.showIcon
        width: row.iconSize
        height: row.iconSize
        x: row.padLeft
        anchors.verticalCenter: parent.verticalCenter
        Superellipse {
            anchors.fill: parent
            circle: true
            color: row.value ? AppTheme.colors.primary : AppTheme.surfaceLevel("card", AppTheme.revision)
            Behavior on color { ColorAnimation { duration: AppTheme.motionDuration(300) } }
        }
        AppIcon { anchors.centerIn: parent; icon: row.icon; size: row.iconSize / 2
                  color: row.value ? AppTheme.colors.onPrimary : AppTheme.colors.onSurfaceVariant }
    }
    Column {
        id: texts
        anchors.left: row.showIcon ? badge.right : parent.left
        anchors.leftMargin: row.showIcon ? 12 : row.padLeft
        anchors.right: toggle.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        Text {
            width: parent.width
            text: row.title
            elide: Text.ElideRight
            font.pixelSize: 15
            font.weight: Font.DemiBold
            color: AppTheme.colors.onSurface
        }
        Text {
            objectName: "subtitle"
            visible: row.subtitle.length > 0
            width: parent.width
            text: row.subtitle
            elide: Text.ElideRight
            font.pixelSize: 12
            color: AppTheme.colors.onSurfaceVariant
        }
    }
    AppSwitch {
        id: toggle
        objectName: "switch"
        anchors.right: parent.right
        anchors.rightMargin: row.padRight
        anchors.verticalCenter: parent.verticalCenter
        value: row.value
        onChangedAction: function(v) { if (row.onChangedAction) row.onChangedAction(v) }
        Accessible.name: row.title
    }
}
