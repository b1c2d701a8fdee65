import QtQuick
import QtQuick.Templates as T
import QtTest
import "qrc:/widgets"

// The disabled mask under both scene graphs: its shader under OpenGL, its filter node under the
// software one.
Item {
    id: top
    width: 300
    height: 200

    DisabledMask {
        id: mask
        width: 300
        height: 200
        Row {
            Rectangle { width: 100; height: 100; color: "black" }
            Rectangle { width: 100; height: 100; color: "white" }
            Rectangle { width: 100; height: 100; color: "red" }
        }
        T.Slider {
            id: slider
            y: 120
            width: 300
            height: 40
            from: 0
            to: 100
            handle: Rectangle { x: slider.visualPosition * (slider.width - width); width: 20; height: 40; color: "blue" }
        }
    }

    TestCase {
        name: "DisabledMask"
        when: windowShown

        function test_grey_and_lighter() {
            mask.disabled = true;
            waitForRendering(mask);
            const black = harness.pixel(mask, 50, 50), white = harness.pixel(mask, 150, 50), red = harness.pixel(mask, 250, 50);
            fuzzyCompare(black.r * 255, 30, 2);
            compare(black.r, black.b);
            fuzzyCompare(white.r * 255, 255, 1);
            fuzzyCompare(red.r * 255, 84, 2);
            fuzzyCompare(red.g, red.r, 0.01);
            mask.disabled = false;
            waitForRendering(mask);
            fuzzyCompare(harness.pixel(mask, 250, 50).r * 255, 255, 1);
        }

        function test_a_drag_survives_the_switch() {
            slider.value = 0;
            mousePress(slider, 10, 20);
            mouseMove(slider, 60, 20);
            mask.disabled = true;
            waitForRendering(mask);
            mouseMove(slider, 150, 20);
            verify(slider.pressed, "the drag goes on");
            mouseRelease(slider, 150, 20);
            mask.disabled = false;
            verify(slider.value > 40 && slider.value < 60, "value " + slider.value);
        }
    }
}
