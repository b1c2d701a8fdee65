import QtQuick

// Keeps a page alive in the page view once `keep` was set: the view asks `kept` before releasing it.
Item {
    property bool keep: false
    // Registered once and never withdrawn: the navigation gives each page a fixed flag.
    property bool kept: false
    onKeepChanged: if (keep) kept = true
    Component.onCompleted: if (keep) kept = true
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
}
