import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme

// The menu of CommonPopupBox: one button per entry, a cascading submenu for an entry with
// children, built from `entries` ({label, iconData, onPressed, danger, children}).
T.Menu {
    id: menu
    property var entries: []
    // The look of the entry that opens this menu as a submenu.
    property bool danger: false
    property string iconData: ""
    cascade: true
    overlap: 0
    margins: 0
    padding: 8
    implicitWidth: Math.max(112, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
    // Hard-edge clipping of the entries; outside taps close the menu and still reach what is below.
    clip: true
    modal: false
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent

    Component.onCompleted: build()

    function build() {
        for (var i = 0; i < entries.length; ++i) {
            var e = entries[i];
            if (e.children && e.children.length > 0) {
                // A submenu is this same type, made at run time (a type may not contain itself).
                // The menu owns it: one the script engine owned could be collected while the menu
                // still points at it, and the menu's end then touched freed memory.
                var sub = Qt.createComponent("CommonPopupMenu.qml").createObject(menu, { entries: e.children, title: e.label, danger: e.danger === true,
                                                                 iconData: e.iconData || "" });
                menu.addMenu(sub);
            } else {
                // Owned by the menu too: an entry the script engine owned was collected while
                // the menu showed it, and dropped out of the menu.
                menu.addItem(itemComponent.createObject(menu, { text: e.label, danger: e.danger === true,
                                                                 iconData: e.iconData || "", onPressedAction: e.onPressed || null }));
            }
        }
    }

    Component {
        id: itemComponent
        CommonPopupMenuButton {}
    }

    delegate: CommonPopupMenuButton {}

    contentItem: ListView {
        implicitHeight: contentHeight
        implicitWidth: {
            var w = 0;
            for (var i = 0; i < count; ++i) {
                var it = itemAtIndex(i);
                if (it) w = Math.max(w, it.implicitWidth);
            }
            return w;
        }
        model: menu.contentModel
        interactive: Window.window ? contentHeight + menu.topPadding + menu.bottomPadding > menu.height : false
        clip: true
        currentIndex: menu.currentIndex
    }

    background: Superellipse {
        radius: 4
        color: AppTheme.colors.surfaceContainer
    }
}
