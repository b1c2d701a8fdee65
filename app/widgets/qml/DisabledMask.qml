import QtQuick

// Greys out its content while `disabled`, without rebuilding it: the same child moves in and out
// of the filter, so its state (a slider held mid-drag, focus, scroll offsets) survives.
Item {
    id: mask
    property bool disabled: false
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        id: holder
        anchors.fill: parent
        layer.enabled: mask.disabled
        layer.effect: ShaderEffect {
            fragmentShader: "qrc:/widgets/shaders/disabled_mask.frag.qsb"
        }
    }
}
