import QtQuick
import QtTest
import ZelkVarnel.Theme
import "qrc:/widgets/sheets"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 600
    height: 600
    property var pressed: []

    CommonPopupBox {
        id: box
        x: 20
        y: 20
        target: Component {
            Rectangle {
                property var toggleMenu: null
                width: 40
                height: 40
                MouseArea { anchors.fill: parent; onClicked: parent.toggleMenu() }
            }
        }
        items: [
            { label: "Edit", iconData: "\u270E", onPressed: function() { root.pressed = root.pressed.concat(["edit"]) } },
            { label: "More", children: [
                { label: "Copy", onPressed: function() { root.pressed = root.pressed.concat(["copy"]) } }
            ] },
            { label: "Inert" },
            { label: "Delete", danger: true, onPressed: function() { root.pressed = root.pressed.concat(["delete"]) } }
        ]
    }

    CommonPopupBox {
        id: grow
        x: 300
        y: 20
        target: Component {
            Rectangle {
                property var toggleMenu: null
                width: 40
                height: 40
            }
        }
        items: [{ label: "Settings" }]
    }

    TestCase {
        name: "PopupBox"
        when: windowShown

        function entry(menu, i) { return menu.itemAt(i); }

        function test_toggleTwiceOpensAndCloses() {
            box.targetItem.toggleMenu();
            tryCompare(box.menu, "opened", true, root.patience);
            box.targetItem.toggleMenu();
            tryCompare(box.menu, "visible", false, root.patience);
            mouseClick(box.targetItem);
            tryCompare(box.menu, "opened", true, root.patience);
            mouseClick(box.targetItem);
            tryCompare(box.menu, "visible", false, root.patience);
        }

        // Entries that arrive after the box was built are drawn, whether the menu was open or not.
        function test_entriesAddedLaterAreShown() {
            grow.toggleMenu();
            tryCompare(grow.menu, "opened", true, root.patience);
            grow.items = [{ label: "Settings" }, { label: "Providers" }];
            tryVerify(function() { return grow.menu && grow.menu.count === 2; }, root.patience);
            // The entries outlive the script engine's collections.
            for (var i = 0; i < 3; ++i) { gc(); wait(10); }
            compare(grow.menu.count, 2);
            grow.toggleMenu();
            tryCompare(grow.menu, "opened", true, root.patience);
            waitForRendering(grow.menu.contentItem);
            var second = grow.menu.itemAt(1);
            compare(second.text, "Providers");
            verify(second.visible);
            verify(second.width > 0 && second.height > 0);
            var p = second.mapToItem(root, 0, 0);
            verify(p.y > 20, "below the target: " + p.y);
            grow.toggleMenu();
            tryCompare(grow.menu, "visible", false, root.patience);
            gc();
            wait(10);
            compare(grow.menu.count, 2);
            grow.toggleMenu();
            tryCompare(grow.menu, "opened", true, root.patience);
            compare(grow.menu.itemAt(0).text, "Settings");
            grow.toggleMenu();
            tryCompare(grow.menu, "visible", false, root.patience);
        }

        function test_entries() {
            var menu = box.menu;
            compare(menu.count, 4);
            verify(entry(menu, 0).enabled);
            verify(!entry(menu, 2).enabled);
            compare(entry(menu, 3).tint, AppTheme.colors.error);
            compare(entry(menu, 0).tint, AppTheme.colors.onSurface);
            compare(entry(menu, 1).subMenu.count, 1);

            box.toggleMenu();
            tryCompare(menu, "opened", true, root.patience);
            waitForRendering(menu.contentItem);
            mouseClick(entry(menu, 3));
            compare(root.pressed, ["delete"]);
            tryCompare(menu, "visible", false, root.patience);

            box.toggleMenu();
            tryCompare(menu, "opened", true, root.patience);
            waitForRendering(menu.contentItem);
            mouseClick(entry(menu, 1));
            var sub = entry(menu, 1).subMenu;
            tryCompare(sub, "opened", true, root.patience);
            waitForRendering(sub.contentItem);
            mouseClick(sub.itemAt(0));
            compare(root.pressed, ["delete", "copy"]);
            tryCompare(menu, "visible", false, root.patience);
        }
    }
}
