import QtQuick
import QtTest
import ZelkVarnel.Theme
import ZelkVarnel.Widgets
import "qrc:/widgets"

// The kit's components draw with the app theme's schemes and follow its brightness, seed, pure
// black and animation setting, without being told.
Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 400
    height: 300

    Component { id: card; CommonCard { width: 100; height: 40 } }
    Component { id: chip; CommonChip { label: "a" } }
    Component { id: surface; SurfaceCard { width: 40; height: 40 } }

    TestCase {
        name: "KitLook"
        when: windowShown

        function cleanup() {
            AppTheme.dark = false;
            AppTheme.pureBlack = false;
            AppTheme.seed = "#007AFF";
            AppTheme.animationsDisabled = false;
            AppTheme.textScale = 1;
        }

        function test_cardsFollowTheTheme() {
            var plain = createTemporaryObject(card, root);
            var solid = createTemporaryObject(card, root, { isSelected: true, solidSelected: true });
            var c = createTemporaryObject(chip, root);
            var s = createTemporaryObject(surface, root);
            compare(plain.dark, false);
            compare(plain.colors.background, AppTheme.colors.surfaceBright);
            compare(solid.colors.background, AppTheme.colors.primary);
            compare(c.scheme.outlineVariant, AppTheme.colors.outlineVariant);

            AppTheme.seed = "#C00000";
            compare(solid.colors.background, AppTheme.colors.primary);
            verify(solid.colors.background.r > solid.colors.background.b, "a red seed gives a red primary");

            AppTheme.dark = true;
            compare(plain.dark, true);
            compare(plain.colors.background, AppTheme.colors.surfaceContainer);
            compare(solid.colors.background, AppTheme.colors.primary);
            compare(c.scheme.onSurfaceVariant, AppTheme.colors.onSurfaceVariant);
            tryCompare(s, "color", AppTheme.colors.surfaceContainer, root.patience);  // after its colour animation

            var before = plain.colors.background;
            AppTheme.pureBlack = true;
            compare(plain.colors.background, AppTheme.colors.surfaceContainer);
            verify(plain.colors.background !== before && plain.colors.background.r < before.r, "darker on pure black");
        }

        function test_theOtherBrightnessIsTheSwitchedTheme() {
            // A component that asks for the other brightness gets what switching would show.
            AppTheme.seed = "#2E7D32";
            var darkCard = createTemporaryObject(card, root, { dark: true, isSelected: true, solidSelected: true });
            var darkPrimary = darkCard.colors.background;
            AppTheme.dark = true;
            compare(darkPrimary, AppTheme.colors.primary);
        }

        function test_ownTextsFollowTheTextScale() {
            var c = createTemporaryObject(chip, root);
            var label = findChild(c, "chipLabel");
            compare(label.font.pixelSize, 12);
            var narrow = c.implicitWidth;
            AppTheme.textScale = 1.4;
            fuzzyCompare(label.font.pixelSize, 12 * 1.4, 0.5);
            tryVerify(function() { return c.implicitWidth > narrow }, root.patience);  // the row lays out on its next polish
        }

        function test_animationsFollowTheTheme() {
            AppTheme.animationsDisabled = true;
            compare(Widgets.animationsEnabled, false);
            AppTheme.animationsDisabled = false;
            compare(Widgets.animationsEnabled, true);
        }
    }
}
