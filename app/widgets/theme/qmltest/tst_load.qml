import QtQuick
import QtTest
import ZelkVarnel.Theme

// Every component of the kit loads from qrc and builds, light and dark, at the text scale's ends.
Item {
    id: root
    width: 400
    height: 300

    TestCase {
        name: "Load"
        when: windowShown

        function test_everyComponentBuilds_data() {
            var names = ["AppFloor", "BackLayerScope", "BaseScaffold", "BottomInsetScope", "ClampingFlickable", "ColorSchemeBox", "CommonExpandIcon", "CommonMinFilledButtonTheme", "CommonMinIconButtonTheme", "CommonPopScope", "CommonProxyDecorator", "CommonScaffold", "CommonScaffoldFabExtendedProvider", "ExternalDismissible", "FadeBox", "FadeScaleBox", "FadeScaleEnterBox", "FadeSlideEnterBox", "FadeThroughBox", "FloatingActionButtonExtendedBuilder", "FocusRing", "GlassButton", "GlassIconBadge", "GlassPill", "GlassSectionLabel", "GlassSegmented", "GlassSurface", "ItemPositionProvider", "KeepScope", "PageActivityScope", "PageFocusScope", "PageRoute", "PrimaryColorBox", "ProfileIdProvider", "ProxyDecoratorProvider", "ScaffoldTitleSlot", "SheetProvider", "SnackBarHost", "Switcher", "ThemeIcon", "ToolbarIconButton"];
            var rows = [];
            for (var i = 0; i < names.length; ++i)
                for (var dark = 0; dark < 2; ++dark)
                    rows.push({ tag: names[i] + (dark ? " dark" : " light"), name: names[i], dark: dark === 1 });
            return rows;
        }
        function test_everyComponentBuilds(data) {
            AppTheme.dark = data.dark;
            AppTheme.pureBlack = data.dark;
            AppTheme.textScale = data.dark ? 1.4 : 0.8;
            var c = Qt.createComponent("qrc:/widgets/theme/" + data.name + ".qml");
            compare(c.status, Component.Ready, c.errorString());
            var o = createTemporaryObject(c, root);
            verify(o !== null, data.name);
            waitForRendering(root);
            AppTheme.textScale = 1;
        }
    }
}
