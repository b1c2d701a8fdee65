import QtQuick

// Where sheets open from: says whether the window is in the narrow layout and pushes full pages
// for `showExtend`. The app's shell provides one; the sheet functions find the nearest.
Item {
    readonly property string scopeKind: "SheetHost"
    // The narrow layout, read once as a sheet opens.
    property bool mobile: width < 600
    // Pushes `component` (with `properties`) as a page and answers an object whose `finished(result)`
    // tells when it closes; the default stacks on `navigator`, a StackView.
    property var navigator: null
    property var pushPage: function(component, properties) {
        return navigator ? navigator.push(component, properties) : null;
    }
    // Takes a page pushed by `pushPage` off again.
    property var popPage: function(page) {
        if (navigator && navigator.currentItem === page) navigator.pop();
    }
}
