import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.Config
import "qrc:/views/config"

// The screens side by side, as the tools screen would open them in a wide window.
Rectangle {
    id: root
    color: AppTheme.colors.surface
    // A narrow window: the general screen alone, as the mobile layout opens it.
    Loader { anchors.fill: parent; active: firstPage === "narrow"; sourceComponent: ConfigView {} }
    // The application, theme and hot-key screens ("app"), or the theme screen alone ("app-narrow").
    Loader { anchors.fill: parent; active: firstPage === "app-narrow"; sourceComponent: ThemeView {} }
    Loader {
        anchors.fill: parent
        active: firstPage === "app"
        sourceComponent: Row {
            spacing: 1
            ApplicationSettingView { width: (root.width - 2) / 3; height: root.height }
            Rectangle { width: 1; height: root.height; color: AppTheme.colors.outlineVariant }
            ThemeView { width: (root.width - 2) / 3; height: root.height }
            Rectangle { width: 1; height: root.height; color: AppTheme.colors.outlineVariant }
            HotKeyView { width: (root.width - 2) / 3; height: root.height }
        }
    }
    Row {
        visible: firstPage !== "narrow" && !firstPage.startsWith("app")
        anchors.fill: parent
        spacing: 1
        ConfigView { width: (root.width - 2) / 3; height: root.height }
        Rectangle { width: 1; height: root.height; color: AppTheme.colors.outlineVariant }
        AdvancedConfigView {
            id: advanced
            width: (root.width - 2) / 3
            height: root.height
            Component.onCompleted: {
                if (firstPage === "dns") openDns();
                else if (firstPage === "ondemand") findChild("onDemandItem").onTapAction();
            }
            function findChild(name) {
                function walk(item) {
                    if (item.objectName === name) return item;
                    for (var i = 0; i < item.children.length; ++i) {
                        var f = walk(item.children[i]);
                        if (f) return f;
                    }
                    return null;
                }
                return walk(advanced);
            }
        }
        Rectangle { width: 1; height: root.height; color: AppTheme.colors.outlineVariant }
        NetworkView { width: (root.width - 2) / 3; height: root.height }
    }
}
