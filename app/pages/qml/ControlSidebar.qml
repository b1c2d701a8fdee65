import QtQuick

// The wide sidebar of the desktop mode; its toggle collapses it to the rail.
NavigationRail {
    objectName: "controlSidebar"
    extended: true
    toggleEnabled: true
}
