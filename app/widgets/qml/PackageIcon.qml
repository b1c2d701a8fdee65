import QtQuick

// The place of an application's icon: the desktop has no source of them, so an empty square.
Item {
    property string packageName
    property real size: 44
    width: size
    height: size
}
