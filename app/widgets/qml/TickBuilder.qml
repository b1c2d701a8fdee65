import QtQuick
import ZelkVarnel.Widgets

// Rebuilds its content every `interval` while the page is visible, the first time one interval
// after polling starts; the content reads `tick`.
Item {
    id: builder
    property int interval: 60000
    property bool pageActive: true
    property int tick: 0
    default property alias content: holder.data
    implicitWidth: holder.childrenRect.width
    implicitHeight: holder.childrenRect.height
    Item { id: holder; anchors.fill: parent }
    ActivePoller {
        interval: builder.interval
        immediate: false
        pageActive: builder.pageActive
        onPoll: (token) => {
            if (isCurrent(token)) builder.tick++;
            finish(token);
        }
    }
}
