import QtQuick
import ZelkVarnel.Theme

// A screen's content or its empty state: only a change of side animates, the incoming side fading
// and growing from 0.92 over 300 ms, the outgoing one going in 150 ms.
Item {
    id: switcher
    property bool isNull: false
    default property alias content: contentSide.data
    property Component nullStatus: null
    readonly property Item emptySide: emptySide
    readonly property Item contentSide: contentSide

    Item {
        id: contentSide
        objectName: "contentSide"
        anchors.fill: parent
        readonly property bool current: !switcher.isNull
        visible: opacity > 0
        opacity: current ? 1 : 0
        scale: current ? 1 : 0.92
        Behavior on opacity { NumberAnimation { duration: AppTheme.motionDuration(contentSide.current ? 300 : 150) } }
        Behavior on scale { NumberAnimation { duration: AppTheme.motionDuration(contentSide.current ? 300 : 150); easing.type: Easing.OutCubic } }
    }
    Item {
        id: emptySide
        objectName: "emptySide"
        anchors.fill: parent
        readonly property bool current: switcher.isNull
        visible: opacity > 0
        opacity: current ? 1 : 0
        scale: current ? 1 : 0.92
        Behavior on opacity { NumberAnimation { duration: AppTheme.motionDuration(emptySide.current ? 300 : 150) } }
        Behavior on scale { NumberAnimation { duration: AppTheme.motionDuration(emptySide.current ? 300 : 150); easing.type: Easing.OutCubic } }
        Loader {
            anchors.fill: parent
            active: switcher.isNull || emptySide.visible
            sourceComponent: switcher.nullStatus
        }
    }
}
