import QtQuick

// Replaces the text title of the scaffolds below with a view of its own.
Item {
    readonly property string scopeKind: "ScaffoldTitleSlot"
    property Component title: null
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
