import QtQuick
import QtTest
import ZelkVarnel.Theme
import "qrc:/widgets/theme"

Item {
    id: root
    width: 400
    height: 300

    Component { id: surface; GlassSurface { width: 100; height: 60 } }
    Component { id: segmented; GlassSegmented { width: 300 } }
    Component { id: mirrored; GlassSegmented { width: 300; LayoutMirroring.enabled: true } }
    Component { id: pill; GlassPill { label: "ab" } }
    Component { id: badge; GlassIconBadge { size: 30; icon: Component { Item { property color color; property real size } } } }
    Component { id: button; GlassButton { width: 80; height: 40 } }

    TestCase {
        name: "Glass"
        when: windowShown

        function init() { AppTheme.dark = false; AppTheme.pureBlack = false; }

        function test_surfaceRadii_data() {
            return [
                { tag: "panel", props: { kind: "panel" }, radius: 28 },
                { tag: "tile", props: { kind: "tile" }, radius: 20 },
                { tag: "given", props: { kind: "tile", borderRadius: 1000 }, radius: 1000 },
                { tag: "circle", props: { kind: "panel", borderRadius: 12, circle: true }, radius: 30 },
            ];
        }
        function test_surfaceRadii(data) {
            var s = createTemporaryObject(surface, root, data.props);
            compare(s.cornerRadius, data.radius);
        }

        function test_surfaceFill() {
            var tile = createTemporaryObject(surface, root, { kind: "tile" });
            compare(tile.fill, AppTheme.glass.tile);
            var panel = createTemporaryObject(surface, root, { kind: "panel", color: "#ff0000" });
            compare(panel.fill, Qt.color("#ff0000"));
        }

        function test_segmentedThumb_data() {
            return [
                { tag: "last of 3", items: ["a", "b", "c"], value: "c", align: 1, thumb: true },
                { tag: "first of 3", items: ["a", "b", "c"], value: "a", align: -1, thumb: true },
                { tag: "middle of 3", items: ["a", "b", "c"], value: "b", align: 0, thumb: true },
                { tag: "one item", items: ["a"], value: "a", align: 0, thumb: true },
                { tag: "missing value", items: ["a", "b"], value: "z", align: -3, thumb: false },
            ];
        }
        function test_segmentedThumb(data) {
            AppTheme.animationsDisabled = true;
            var s = createTemporaryObject(segmented, root, { items: data.items, value: data.value });
            compare(s.thumb.visible, data.thumb);
            if (!data.thumb) {
                compare(s.selectedIndex, -1);
                AppTheme.animationsDisabled = false;
                return;
            }
            compare(s.thumbAlignment, data.align);
            var inner = s.width - 8;
            compare(s.thumb.width, inner / data.items.length);
            compare(s.thumb.x, (inner - s.thumb.width) * (data.align + 1) / 2);
            AppTheme.animationsDisabled = false;
        }

        function test_segmentedMirrorsRightToLeft() {
            AppTheme.animationsDisabled = true;
            var s = createTemporaryObject(mirrored, root, { items: ["a", "b", "c"], value: "c" });
            compare(s.thumbAlignment, 1);
            compare(s.thumb.x, 0);  // the end edge is on the left
            AppTheme.animationsDisabled = false;
        }

        function test_segmentedEmptyAndPress() {
            var empty = createTemporaryObject(segmented, root, { items: [] });
            compare(empty.implicitHeight, 0);
            compare(empty.implicitWidth, 0);
            var s = createTemporaryObject(segmented, root, { items: ["a", "b", "c"], value: "a" });
            var spy = createTemporaryObject(spyComponent, root, { target: s, signalName: "changed" });
            waitForRendering(s);
            mouseClick(s, s.width * 5 / 6, s.height / 2);
            compare(spy.count, 1);
            compare(spy.signalArguments[0][0], "c");
            mouseClick(s, s.width / 6, s.height / 2);
            compare(spy.count, 1);  // the selected segment does nothing
        }

        function test_pillFill() {
            var p = createTemporaryObject(pill, root);
            compare(p.fillAlpha, 0.12);
            AppTheme.dark = true;
            compare(p.fillAlpha, 0.22);
        }

        function test_badge() {
            var b = createTemporaryObject(badge, root);
            fuzzyCompare(b.cornerRadius, 8.4, 1e-9);
            compare(b.iconSize, 18);
        }

        function test_buttonWithoutAction() {
            var b = createTemporaryObject(button, root);
            compare(b.enabled, false);
            compare(b.overlay, Qt.color("transparent"));
            var pressed = 0;
            var active = createTemporaryObject(button, root, { onPressedAction: function() { ++pressed } });
            waitForRendering(active);
            mouseClick(active);
            compare(pressed, 1);
        }

        Component { id: spyComponent; SignalSpy {} }
    }
}
