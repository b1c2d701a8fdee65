import QtQuick
import ZelkVarnel.Theme

// Where `showSnackBar` puts its floating bar: 300 wide at the bottom left of a wide window, the
// width less 16 a side in a narrow one; it goes away by itself after 1.5 s.
Item {
    id: root
    readonly property string scopeKind: "SnackBarHost"
    property string text: ""
    readonly property var margin: AppTheme.snackBarMargin(width)
    property alias bar: bar
    readonly property var style: AppTheme.textStyle("bodyMedium")

    function show(message) {
        text = message;
        bar.visible = true;
        hide.restart();
    }

    Superellipse {
        id: bar
        visible: false
        z: 1000
        radius: 8
        color: AppTheme.colors.inverseSurface
        x: root.margin.left
        width: root.width - root.margin.left - root.margin.right
        height: label.implicitHeight + 28
        y: root.height - root.margin.bottom - height
        clip: true
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            text: root.text
            wrapMode: Text.Wrap
            color: AppTheme.colors.onInverseSurface
            font.pixelSize: root.style.pixelSize
        }
    }
    Timer { id: hide; interval: 1500; onTriggered: bar.visible = false }
}
