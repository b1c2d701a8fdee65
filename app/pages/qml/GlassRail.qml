import QtQuick

// The narrow rail of the laptop mode and of the collapsed desktop sidebar; `expandable` says
// whether it has an expand callback (only the collapsed sidebar does).
NavigationRail {
    objectName: "glassRail"
    property bool expandable: false
    extended: false
    toggleEnabled: expandable
}
