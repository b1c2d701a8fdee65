import QtQuick
import QtQuick.Templates as T
import QtTest
import ZelkVarnel.Config
import "qrc:/views/config"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 480
    height: 800

    StateSettings { id: state }
    ThemeSettings { id: theme }
    HotKeySettings { id: hotKeys }
    Component { id: appComponent; ApplicationSettingView { anchors.fill: parent } }
    Component { id: themeComponent; ThemeView { anchors.fill: parent } }
    Component { id: hotKeyComponent; HotKeyView { anchors.fill: parent } }
    // The theme screen 232 wide: a colour grid 200 wide.
    Component { id: narrowTheme; ThemeView { width: 232; height: 800 } }

    TestCase {
        name: "AppScreens"
        when: windowShown

        property var view: null
        function init() { testState.reset() }
        function cleanup() {
            if (view && view.openDialog && view.openDialog.opened) view.openDialog.close();
            view = null;
        }
        function make(component) {
            view = createTemporaryObject(component, root);
            waitForRendering(view);
            return view;
        }
        function child(item, name) {
            var r = null;
            tryVerify(function() { r = findChild(item, name); return r !== null }, root.patience, name);
            return r;
        }
        function openedDialog() {
            tryVerify(function() { return view.openDialog !== null && view.openDialog.opened }, root.patience, "a dialog opens");
            waitForRendering(view.openDialog.contentItem);
            return view.openDialog;
        }

        function test_applicationSwitchesWriteTheirField() {
            make(appComponent);
            var fields = ["minimizeOnExit", "autoLaunch", "silentLaunch", "autoRun", "isAnimateToPage", "openLogs",
                          "closeConnections", "onlyStatisticsProxy", "autoCheckUpdate", "checkCertificate"];
            var previousY = -1;
            for (var i = 0; i < fields.length; ++i) {
                var row = child(view, fields[i] + "Item");
                var y = row.mapToItem(view, 0, 0).y;
                verify(y > previousY, fields[i] + " in order");
                previousY = y;
            }
            var launch = child(view, "autoLaunchItem");
            compare(launch.title, "Auto launch");
            compare(launch.value, false);
            mouseClick(launch, 40, 20);
            tryCompare(launch, "value", true, root.patience);
            compare(state.value("app.autoLaunch"), true);
            compare(state.value("app.autoRun"), false, "one field only");
        }

        function test_textScaleReadsItsPercentage() {
            make(themeComponent);
            var slider = child(view, "textScaleSlider");
            verify(!slider.enabled, "greyed while scaling is off");
            theme.setTextScale(1.125);
            tryCompare(child(view, "textScalePercent"), "text", "113%", root.patience);
            mouseClick(child(view, "textScaleItem"), 40, 20);
            tryCompare(slider, "enabled", true, root.patience);
            compare(theme.textScale, 1.125);
            compare(slider.from, 0.8);
            compare(slider.to, 1.4);
            mouseClick(slider, 1, slider.height / 2);
            tryCompare(theme, "textScale", 0.8, root.patience);
            mouseClick(child(view, "themeMode_dark"));
            tryCompare(theme, "themeMode", "dark", root.patience);
        }

        function test_resetAndVariant() {
            make(themeComponent);
            var reset = child(view, "resetColors");
            var variant = child(view, "variantButton");
            verify(reset.visible, "the record's variant is fidelity");
            compare(variant.text, "Fidelity");
            mouseClick(reset);
            var d = openedDialog();
            mouseClick(findChild(d, "confirm"));
            tryCompare(reset, "visible", false, root.patience);
            compare(variant.text, "Content");
            mouseClick(variant);
            d = openedDialog();
            mouseClick(d.rows.itemAt(4));  // Vibrant
            tryCompare(variant, "text", "Vibrant", root.patience);
            verify(reset.visible);
        }

        function test_markRemoveAndAdd() {
            make(narrowTheme);
            var grid = child(view, "colorGrid");
            compare(grid.width, 200);
            compare(grid.side, 56);
            // A long press marks a colour; on the system tile it marks nothing.
            var held = findChild(child(view, "colorTile2"), "box");
            mousePress(held, 10, 10);
            tryVerify(function() { return held.pressAndHeld }, root.patience, "held");
            mouseRelease(held, 10, 10);
            compare(view.settings.markedTile, 2);
            view.settings.clearMark();
            held = findChild(child(view, "colorTile0"), "box");
            mousePress(held, 10, 10);
            tryVerify(function() { return held.pressAndHeld }, root.patience, "held");
            mouseRelease(held, 10, 10);
            compare(view.settings.markedTile, -1);
            verify(!child(view, "cancelMark").visible);
            // Select the red one, then remove it: FF007AFF is still listed and takes over.
            mouseClick(child(view, "colorTile4"), 10, 10);
            tryCompare(theme, "selectedTile", 4, root.patience);
            mouseClick(child(view, "colorTile4"), 10, 10, Qt.RightButton);
            tryCompare(view.settings, "markedTile", 4, root.patience);
            verify(child(view, "cancelMark").visible);
            verify(!child(view, "addColorTile").visible);
            verify(!child(view, "variantButton").visible);
            verify(view.back(), "the first back clears the mark");
            compare(view.settings.markedTile, -1);
            verify(!view.back());
            mouseClick(child(view, "colorTile4"), 10, 10, Qt.RightButton);
            var del = null;
            tryVerify(function() {
                var tile = findChild(view, "colorTile4");
                del = findChild(tile, "deleteColor");
                return del && del.visible;
            }, root.patience);
            mouseClick(del);
            var d = openedDialog();
            compare(d.message, "Are you sure you want to delete this Color schemes?");
            mouseClick(findChild(d, "confirm"));
            tryCompare(view.settings, "markedTile", -1, root.patience);
            compare(theme.tileColors.length, 8);
            compare(theme.selectedTile, 1);

            // Adding a listed colour warns and adds nothing.
            // The grid lays its tiles out anew first.
            waitForRendering(view);
            mouseClick(child(view, "addColor"));
            d = openedDialog();
            compare(d.title, "Palette");
            d.hue = 0; d.saturation = 0; d.brightness = 0;  // black: new
            mouseClick(findChild(d, "confirm"));
            tryCompare(theme.tileColors, "length", 9, root.patience);
            waitForRendering(view);
            mouseClick(child(view, "addColor"));
            d = openedDialog();
            d.hue = 0; d.saturation = 0; d.brightness = 0;
            mouseClick(findChild(d, "confirm"));
            var bar = child(view, "snackBar");
            tryCompare(bar, "text", "Color schemes already exists", root.patience);
            compare(theme.tileColors.length, 9);
        }

        function test_recordConflictAndRemove() {
            make(hotKeyComponent);
            var row0 = child(view, "hotKeyRow0");
            compare(findChild(row0, "subtitle").text, "No hotkeys yet");
            mouseClick(row0);
            var d = openedDialog();
            compare(d.title, "Start/Stop");
            verify(findChild(d, "pressKeyboard").visible);
            keyPress(Qt.Key_Control);
            tryCompare(d.recorder, "keyLabel", "CTRL", root.patience);
            compare(d.recorder.modifierLabels.length, 0);
            keyPress(Qt.Key_Alt);
            keyPress(Qt.Key_S);
            compare(d.recorder.modifierLabels, ["ALT", "CTRL"]);
            compare(d.recorder.keyLabel, "S");
            keyRelease(Qt.Key_S);
            keyRelease(Qt.Key_Alt);
            keyRelease(Qt.Key_Control);
            keyClick(Qt.Key_Escape);
            verify(d.opened, "no key closes the recorder");
            compare(d.recorder.keyLabel, "ESCAPE");
            // Record again: Ctrl+Alt+S.
            keyPress(Qt.Key_Control); keyPress(Qt.Key_Alt); keyPress(Qt.Key_S);
            keyRelease(Qt.Key_S); keyRelease(Qt.Key_Alt); keyRelease(Qt.Key_Control);
            mouseClick(findChild(d, "confirm"));
            tryCompare(findChild(row0, "subtitle"), "text", "ALT CTRL+S", root.patience);

            // The same for Show/Hide is a conflict; Show/Hide stays unbound.
            var row1 = child(view, "hotKeyRow1");
            mouseClick(row1);
            d = openedDialog();
            keyPress(Qt.Key_Alt); keyPress(Qt.Key_Control); keyPress(Qt.Key_S);
            keyRelease(Qt.Key_S); keyRelease(Qt.Key_Control); keyRelease(Qt.Key_Alt);
            mouseClick(findChild(d, "confirm"));
            var tip = openedDialog();
            compare(tip.title, "Tip");
            compare(tip.message, "Hotkey conflict");
            mouseClick(findChild(tip, "confirm"));
            tryVerify(function() { return view.openDialog === null }, root.patience);
            compare(findChild(row1, "subtitle").text, "No hotkeys yet");

            // K alone is no hotkey.
            mouseClick(row1);
            d = openedDialog();
            keyClick(Qt.Key_K);
            mouseClick(findChild(d, "confirm"));
            tip = openedDialog();
            compare(tip.message, "Please enter a valid hotkey");
            mouseClick(findChild(tip, "confirm"));
            tryVerify(function() { return view.openDialog === null }, root.patience);

            // Remove leaves Start/Stop without a key.
            mouseClick(row0);
            d = openedDialog();
            mouseClick(findChild(d, "remove"));
            tryCompare(findChild(row0, "subtitle"), "text", "No hotkeys yet", root.patience);
            compare(hotKeys.subtitle(0), "No hotkeys yet");
        }
    }
}
