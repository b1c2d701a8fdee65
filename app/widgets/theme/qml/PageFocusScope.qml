import QtQuick

// A page's focus scope: tab order past its first or last element continues in the enclosing scope.
FocusScope {
    implicitWidth: childrenRect.width
    implicitHeight: childrenRect.height
    activeFocusOnTab: false
}
