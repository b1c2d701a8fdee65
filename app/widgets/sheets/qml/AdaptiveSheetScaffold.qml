import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/theme"
import "qrc:/widgets/theme/scopes.js" as Scopes

// A header and body that match the form the content is shown in: a page, a side sheet, or a bottom
// sheet (drag handle, compact centred title). In sheets the pop button closes the sheet, or steps
// back when the sheet stacks its own pages and one lies below.
Item {
    id: scaffold
    property string title: ""
    property bool transparentToolBar: false
    // [{icon, onPressed, tooltip}]
    property var actions: []
    property var onBack: null
    default property alias body: bodyHolder.data
    readonly property Item provider: Scopes.find(scaffold, "SheetProvider")
    readonly property Item route: Scopes.find(scaffold, "PageRoute")
    readonly property string type: provider ? provider.type : "page"
    readonly property bool isBottomSheet: type === "bottomSheet"
    readonly property bool hasCloseButton: type !== "page"
        && (!provider || !provider.popHandler || !(route && route.canGoBack))
    readonly property bool showsPopButton: type !== "page" || (route !== null && route.canGoBack)
    readonly property bool popAtEnd: hasCloseButton && actions.length === 0
    readonly property color sheetColor: isBottomSheet ? AppTheme.colors.surfaceContainerLow : AppTheme.colors.surface
    // A translucent bottom-sheet header is 68 high, the body scrolling under it.
    readonly property real headerHeight: isBottomSheet ? (transparentToolBar ? 68 : 6 + 4 + 48 + 6) : type === "page" ? 72 : 56
    implicitWidth: Math.max(bodyHolder.childrenRect.width, 200)
    implicitHeight: headerHeight + bodyHolder.childrenRect.height

    function popPressed() {
        if (hasCloseButton) {
            if (provider && provider.popHandler) provider.popHandler();
            else if (route) route.maybePop(undefined);
        } else if (onBack) {
            onBack();
        } else if (route) {
            route.maybePop(undefined);
        }
    }

    readonly property bool isPage: type === "page"
    // The page form is the app's page frame, with the actions as its toolbar buttons.
    CommonScaffold {
        id: pageScaffold
        objectName: "pageScaffold"
        visible: scaffold.isPage
        anchors.fill: parent
        title: scaffold.title
        centerTitle: false
        Item { id: pageSlot; anchors.fill: parent }
    }
    Component {
        id: pageAction
        ToolbarIconButton {
            property var data: ({})
            glyph: data.icon || ""
            tooltip: data.tooltip || ""
            onClicked: if (data.onPressed) data.onPressed()
        }
    }
    onActionsChanged: if (isPage) _buildPageActions()
    onIsPageChanged: if (isPage) _buildPageActions()
    Component.onCompleted: if (isPage) _buildPageActions()
    function _buildPageActions() {
        var items = [];
        for (var i = 0; i < actions.length; i++) items.push(pageAction.createObject(pageScaffold, { data: actions[i] }));
        pageScaffold.actions = items;
    }

    Item {
        id: bodyHolder
        objectName: "sheetBody"
        parent: scaffold.isPage ? pageSlot : scaffold
        y: scaffold.isPage || (scaffold.transparentToolBar && scaffold.isBottomSheet) ? 0 : scaffold.headerHeight
        width: parent.width
        height: parent.height - y
    }

    Item {
        id: header
        visible: !scaffold.isPage
        objectName: "sheetHeader"
        width: parent.width
        height: scaffold.headerHeight
        Rectangle {
            anchors.fill: parent
            visible: scaffold.transparentToolBar && scaffold.isBottomSheet
            gradient: Gradient {
                GradientStop { position: 0; color: AppTheme.withAlpha(scaffold.sheetColor, 0.6) }
                GradientStop { position: 0.5; color: AppTheme.withAlpha(scaffold.sheetColor, 0.6) }
                GradientStop { position: 1; color: "transparent" }
            }
        }
        Rectangle {
            objectName: "dragHandle"
            visible: scaffold.isBottomSheet
            y: 6
            anchors.horizontalCenter: parent.horizontalCenter
            width: 28
            height: 4
            radius: 2
            color: AppTheme.colors.onSurfaceVariant
        }
        Item {
            id: bar
            x: scaffold.isBottomSheet ? 4 : 0
            y: scaffold.isBottomSheet ? 10 : 0
            width: parent.width - 2 * x
            height: scaffold.isBottomSheet ? 48 : 56
            ToolbarIconButton {
                id: popButton
                objectName: scaffold.hasCloseButton ? "sheetCloseButton" : "sheetBackButton"
                visible: scaffold.showsPopButton
                anchors.verticalCenter: parent.verticalCenter
                x: scaffold.popAtEnd ? bar.width - width - 8 : 4
                glyph: scaffold.hasCloseButton ? "close" : "back"
                tooltip: scaffold.hasCloseButton ? AppLocalizations.close : AppLocalizations.back
                onClicked: scaffold.popPressed()
            }
            Text {
                readonly property var style: AppTheme.textStyle("titleLarge")
                readonly property real startX: popButton.visible && !scaffold.popAtEnd ? popButton.x + popButton.width + 8 : 16
                anchors.verticalCenter: parent.verticalCenter
                x: scaffold.isBottomSheet ? (bar.width - width) / 2 : startX
                width: Math.min(implicitWidth, actionRow.x - startX - 8)
                text: scaffold.title
                elide: Text.ElideRight
                color: AppTheme.colors.onSurface
                font.pixelSize: scaffold.isBottomSheet ? style.pixelSize - 4 : style.pixelSize
                font.weight: style.weight
            }
            Row {
                id: actionRow
                anchors.verticalCenter: parent.verticalCenter
                x: bar.width - width - 8
                spacing: 4
                Repeater {
                    model: scaffold.actions
                    delegate: ToolbarIconButton {
                        required property var modelData
                        glyph: modelData.icon
                        tooltip: modelData.tooltip || ""
                        onClicked: if (modelData.onPressed) modelData.onPressed()
                    }
                }
            }
        }
    }
}
