import QtQuick
import QtTest
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 300

    CommonScaffoldFabExtendedProvider {
        id: scope
        FloatingActionButtonExtendedBuilder {
            id: builder
            builder: Component {
                CommonFloatingActionButton {
                    label: "Save profile"
                    iconComponent: Component { Rectangle { width: 24; height: 24 } }
                    onPressedAction: function() { root.pressedCount++ }
                }
            }
        }
    }
    property int pressedCount: 0

    TestCase {
        name: "FloatingButton"
        when: windowShown

        function test_labelFoldsAndWidens() {
            var fab = builder.item;
            var box = findChild(fab, "labelBox");
            verify(box.fullWidth > 8);
            compare(fab.labelWidth, box.fullWidth);
            mouseClick(fab);
            compare(root.pressedCount, 1);

            scope.extended = false;
            tryCompare(fab, "labelWidth", 0, root.patience);
            tryCompare(box, "opacity", 0.4, root.patience);
            // The row lays out before the next frame.
            tryCompare(fab, "implicitWidth", 16 + 24 + 16, root.patience);

            compare(findChild(fab, "sizeAnimation").duration, 300);
            scope.extended = true;
            // The label widens in over the animation rather than at once.
            verify(fab.labelWidth < box.fullWidth);
            tryCompare(fab, "labelWidth", box.fullWidth, root.patience);
            tryCompare(box, "opacity", 1, root.patience);
        }
    }
}
