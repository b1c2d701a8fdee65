import QtQuick
import QtTest
import ZelkVarnel.Theme
import "qrc:/widgets/theme"
import "qrc:/widgets/theme/scopes.js" as Scopes

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 300

    CommonMinIconButtonTheme {
        ToolbarIconButton { id: compactButton; glyph: "close" }
    }
    FocusRing {
        id: ring
        y: 100
        width: 100
        height: 40
        TextInput { id: field; width: 100; height: 40 }
    }
    TextInput { id: elsewhere; y: 200; width: 100; height: 40 }

    SnackBarHost {
        id: host
        width: 1000
        height: 300
        Item { id: inHost }
    }
    ClampingFlickable {
        id: flick
        y: 300
        width: 100
        height: 100
        contentHeight: 500
    }

    TestCase {
        name: "Blocks"
        when: windowShown

        function test_compactIconButtonFollowsTextScale() {
            compare(compactButton.iconSize, 20);
            AppTheme.textScale = 1.4;
            compare(compactButton.iconSize, 24);
            AppTheme.textScale = 1;
        }

        function test_focusRing() {
            verify(!ring.focused);
            field.forceActiveFocus();
            verify(ring.focused);
            elsewhere.forceActiveFocus();
            verify(!ring.focused);
        }

        function test_sliderDefaults() {
            var d = AppTheme.sliderDefaults();
            compare(d.trackHeight, 16);
            compare(d.activeTrackColor, AppTheme.colors.primary);
            fuzzyCompare(d.disabledThumbColor.a, 0.38, 0.01);
            fuzzyCompare(d.hoveredOverlayColor.a, 0.08, 0.01);
        }

        function test_snackBar() {
            Scopes.showSnackBar(inHost, "saved");
            verify(host.bar.visible);
            compare(host.bar.x, 16);
            compare(host.bar.width, 300);  // right margin 684
            compare(host.bar.y + host.bar.height, 300 - 16);
            host.width = 599;
            compare(host.bar.width, 599 - 32);
            host.width = 1000;
            tryCompare(host.bar, "visible", false, root.patience);
        }

        function test_contentShrinkingUnderThePositionLandsOnTheEnd() {
            flick.contentY = 400;
            flick.contentHeight = 250;
            compare(flick.contentY, 150);
            verify(!flick.moving);
            flick.contentHeight = 500;
        }

        function test_surfaceLevels() {
            AppTheme.dark = true;
            compare(AppTheme.surfaceLevel("page", AppTheme.revision), AppTheme.colors.surface);
            compare(AppTheme.surfaceLevel("card", AppTheme.revision), AppTheme.colors.surfaceContainer);
            AppTheme.dark = false;
            compare(AppTheme.surfaceLevel("page", AppTheme.revision), AppTheme.colors.surfaceContainer);
            compare(AppTheme.surfaceLevel("card", AppTheme.revision), AppTheme.colors.surfaceBright);
            compare(AppTheme.surfaceLevel("inset", AppTheme.revision), AppTheme.colors.surfaceContainerHighest);
        }
    }
}
