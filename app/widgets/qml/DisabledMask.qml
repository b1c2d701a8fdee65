import QtQuick
import ZelkVarnel.Widgets

// Greys out its content while `disabled`, without rebuilding it: the same child moves in and out
// of the filter, so its state (a slider held mid-drag, focus, scroll offsets) survives. The filter
// is a shader on the layer, or, under the software scene graph, which has no shaders, a node drawn
// last in the layer that greys the layer's pixels in the same way.
Item {
    id: mask
    property bool disabled: false
    default property alias content: holder.data
    readonly property bool software: GraphicsInfo.api === GraphicsInfo.Software
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item {
        anchors.fill: parent
        layer.enabled: mask.disabled
        layer.effect: mask.software ? null : shader
        Item {
            id: holder
            anchors.fill: parent
        }
        DisabledFilter {
            anchors.fill: parent
            visible: mask.disabled && mask.software
        }
    }
    Component {
        id: shader
        ShaderEffect {
            fragmentShader: "qrc:/widgets/shaders/disabled_mask.frag.qsb"
        }
    }
}
