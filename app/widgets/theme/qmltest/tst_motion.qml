import QtQuick
import QtTest
import ZelkVarnel.Theme
import "qrc:/widgets/theme"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 300

    Component { id: red; Rectangle { objectName: "red"; implicitWidth: 20; implicitHeight: 20; color: "red" } }
    Component { id: blue; Rectangle { objectName: "blue"; implicitWidth: 30; implicitHeight: 30; color: "blue" } }
    Component { id: fadeBox; FadeBox { width: 100; height: 100 } }
    Component { id: fadeThroughBox; FadeThroughBox { width: 100; height: 100 } }
    Component { id: fadeScaleBox; FadeScaleBox { width: 100; height: 100 } }
    Component { id: scaleEnter; FadeScaleEnterBox { Rectangle { width: 10; height: 10 } } }
    Component { id: slideEnter; FadeSlideEnterBox { delay: 100; Rectangle { width: 10; height: 10 } } }
    Component { id: expandIcon; CommonExpandIcon {} }
    Component {
        id: dismissible
        ExternalDismissible {
            width: 200
            property int calls: 0
            onDismissed: calls++
            Rectangle { width: 200; height: 40 }
        }
    }

    TestCase {
        name: "Motion"
        when: windowShown

        function cleanup() { AppTheme.animationsDisabled = false; }

        function test_switchersSwapAtOnceWithAnimationsOff_data() {
            return [{ tag: "fade", box: fadeBox }, { tag: "fadeThrough", box: fadeThroughBox },
                    { tag: "fadeScale", box: fadeScaleBox }];
        }
        function test_switchersSwapAtOnceWithAnimationsOff(data) {
            AppTheme.animationsDisabled = true;
            var box = createTemporaryObject(data.box, root, { component: red });
            compare(box.currentItem.objectName, "red");
            box.component = blue;
            compare(box.currentItem.objectName, "blue");
            compare(box.entryCount, 1);
            compare(box.currentItem.parent.opacity, 1);
            compare(box.currentItem.parent.scale, 1);
        }

        function test_switcherAnimatesBothChildren() {
            var box = createTemporaryObject(fadeBox, root, { component: red });
            box.key = 1;  // same kind, new key: a transition too
            compare(box.entryCount, 2);
            tryCompare(box, "entryCount", 1, root.patience);
            compare(box.currentItem.parent.opacity, 1);
        }

        function test_entranceBoxes() {
            AppTheme.animationsDisabled = true;
            compare(createTemporaryObject(scaleEnter, root).progress, 1);
            compare(createTemporaryObject(slideEnter, root).progress, 1);
            AppTheme.animationsDisabled = false;
            var slide = createTemporaryObject(slideEnter, root);
            compare(slide.controllerDuration, 400);
            // During the delay nothing shows yet.
            verify(slide.t === 0);
            tryCompare(slide, "progress", 1, root.patience);
            compare(slide.t, 1);
        }

        function test_expandIcon() {
            var icon = createTemporaryObject(expandIcon, root, { expanded: true });
            compare(icon.rotation, 180);
            icon.expanded = false;
            tryCompare(icon, "rotation", 0, root.patience);
        }

        function test_dismissOnceAfterItsRun() {
            var d = createTemporaryObject(dismissible, root);
            d.dismiss = true;
            d.dismiss = false;
            d.dismiss = true;
            verify(d.dismissing);
            compare(d.calls, 0);
            tryCompare(d, "calls", 1, root.patience);
            compare(d.implicitHeight, 0);
            // Raised again after it completed: called again at once.
            d.dismiss = false;
            d.dismiss = true;
            compare(d.calls, 2);
        }

        function test_dismissibleLeavingEarlyNeverCalls() {
            var calls = 0;
            var d = dismissible.createObject(root);
            d.dismissed.connect(function() { calls++ });
            d.dismiss = true;
            d.destroy();
            wait(500);
            compare(calls, 0);
        }
    }
}
