import QtQuick
import QtQuick.Controls

// Qt's stock busy indicator in the same window.
ApplicationWindow {
    width: 200; height: 200; visible: true
    BusyIndicator { anchors.centerIn: parent; width: 48; height: 48; running: true }
}
