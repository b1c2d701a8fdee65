import QtQuick

// A popup menu attached to the item `target` builds; the built item gets `toggleMenu`, which
// opens the menu when closed and closes it when open. `items`: entries of CommonPopupMenu.
Item {
    id: box
    property Component target: null
    property var items: []
    readonly property alias menu: menuLoader.item
    readonly property alias targetItem: targetLoader.item
    implicitWidth: targetLoader.implicitWidth
    implicitHeight: targetLoader.implicitHeight

    function toggleMenu() {
        if (!menuLoader.item) return;
        if (menuLoader.item.opened || menuLoader.item.visible) menuLoader.item.close();
        else menuLoader.item.popup(box, 0, box.height);
    }

    Loader {
        id: targetLoader
        sourceComponent: box.target
        onLoaded: if (item.hasOwnProperty("toggleMenu")) item.toggleMenu = box.toggleMenu
    }
    Loader {
        id: menuLoader
        // Rebuilt when the entries change.
        sourceComponent: null
        Component.onCompleted: sourceComponent = menuComponent
    }
    onItemsChanged: if (menuLoader.item) { menuLoader.sourceComponent = null; menuLoader.sourceComponent = menuComponent }
    Component {
        id: menuComponent
        CommonPopupMenu { entries: box.items; parent: box }
    }
}
