import QtQuick
import QtTest
import ZelkVarnel.Theme
import "qrc:/widgets/theme"

Item {
    id: root
    width: 400
    height: 300

    Component { id: border; InputBorder { width: 200; height: 56; gapStart: 12; gapExtent: 40; gapPercentage: 0.5 } }
    Component { id: schemeBox; ColorSchemeBox {} }
    Component { id: theme; ThemeObject {} }
    // Bindings on the colour invokables, as the views write them.
    Component {
        id: follower
        QtObject {
            readonly property ThemeObject t: ThemeObject {}
            readonly property color page: t.surfaceLevel("page", t.revision)
            readonly property color tone: t.toneColor("accent", t.revision)
            readonly property color delay: t.delayColor(100, t.revision)
        }
    }

    TestCase {
        name: "Theme"
        when: windowShown

        function test_inputBorderGap() {
            var b = createTemporaryObject(border, root);
            compare(b.gapRect.x, 0.5 + 8);
            compare(b.gapRect.width, 24);
            b.rightToLeft = true;
            compare(b.gapRect.x, 0.5);
            b.gapPercentage = 0;
            compare(b.gapRect.width, 0);
            waitForRendering(b);
        }

        function test_badInputIsClampedOrIgnored() {
            var t = createTemporaryObject(theme, root);
            var before = t.colors.primary;
            t.seed = "not a colour";
            compare(t.colors.primary, before);
            t.variant = 99;
            compare(t.variant, 1);  // fidelity stays
            t.textScale = 5;
            compare(t.textScale, 1.4);
            t.textScale = 0;
            compare(t.textScale, 0.8);
            t.textScale = 1;
            compare(t.delayColor(NaN, t.revision), t.colors.error);
            compare(t.delayColor(1e300, t.revision), t.colors.warning);
            compare(t.delayColor(-Infinity, t.revision), t.colors.error);
            compare(t.delayColor(599, t.revision), t.colors.success);
            compare(t.delayColor(600, t.revision), t.colors.warning);
        }

        function test_darkPureBlack() {
            var t = createTemporaryObject(theme, root, { dark: true, pureBlack: true });
            compare(t.glass.floor, Qt.color("#000000"));
            compare(t.colors.scaffoldBackground, Qt.color("#000000"));
            t.dark = false;
            verify(t.glass.floor !== Qt.color("#000000"));
            compare(t.toneColor("success", t.revision), Qt.color("#34C759"));
            compare(t.toneColor("accent", t.revision), t.colors.primary);
            var body = t.textStyle("body");
            compare(body.pixelSize, 17);
            compare(body.weight, 400);
            compare(t.textStyle("labelSmall").pixelSize, 11);
            compare(t.textStyle("labelSmall").weight, 600);
            fuzzyCompare(t.withAlpha("#33ff0000", 0.5).a, 0.5, 0.01);
        }

        function test_colourBindingsFollowABrightnessSwitch() {
            var f = createTemporaryObject(follower, root);
            var t = f.t;
            var lightPage = f.page.toString();
            compare(f.page, t.colors.surfaceContainer);
            t.dark = true;
            compare(f.page, t.colors.surface);
            verify(f.page.toString() !== lightPage);
            compare(f.tone, t.colors.primary);
            compare(f.delay, t.colors.success);
            t.seed = "#ff0000";
            compare(f.tone, t.colors.primary);
        }

        function test_colorSchemeBox() {
            var system = createTemporaryObject(schemeBox, root);
            verify(findChild(system, "eyedropper").visible);
            var red = createTemporaryObject(schemeBox, root, { primaryColor: "#ff0000", isSelected: true });
            verify(!findChild(red, "eyedropper").visible);
            verify(red.scheme.colors.primary !== system.scheme.colors.primary);
            compare(red.width, red.height);
        }
    }
}
