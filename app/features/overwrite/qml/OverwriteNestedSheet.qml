import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"
import "qrc:/views/common"
import "qrc:/widgets/theme/scopes.js" as Scopes

// The nested override sheet: its own stack of pages over one edited record (`model`, a
// NestedSheetModel). Back pops a page, or on the root page runs the model's exit check; a tap
// outside asks the model too; the root page's close button closes at once. Pages reach the sheet
// through `sheet` to push further pages (`push(component, properties)`) and `pop()`.
Item {
    id: sheet
    objectName: "overwriteNestedSheet"
    property var model: null
    property Component rootPage: null
    property bool narrow: width < 600
    // Above the shell's floating dock.
    readonly property real bottomInset: Scopes.bottomInsetOf(sheet)
    readonly property alias stack: stack
    readonly property int depth: stack.depth
    signal closed()
    anchors.fill: parent
    z: 20

    function push(component, properties) {
        var props = properties || {};
        props.sheet = sheet;
        return stack.push(component, props);
    }
    function pop() { if (stack.depth > 1) stack.pop() }
    function back() {
        if (stack.depth > 1) {
            var top = stack.currentItem;
            if (top && top.leaving) top.leaving();
            stack.pop();
        } else if (model) {
            model.exit();
        }
        return true;
    }
    function closeNow() { sheet.closed() }

    Connections {
        target: sheet.model
        function onCloseRequested() { sheet.closed() }
    }

    Rectangle {
        anchors.fill: parent
        color: AppTheme.withAlpha("black", 0.32)
        MouseArea {
            objectName: "nestedSheetOutside"
            anchors.fill: parent
            onClicked: if (sheet.model) sheet.model.tapOutside(stack.depth > 1)
        }
    }
    Rectangle {
        id: panel
        objectName: "nestedSheetPanel"
        width: sheet.narrow ? sheet.width : Math.min(400, sheet.width)
        height: sheet.narrow ? Math.round((sheet.height - sheet.bottomInset) * 0.9) : sheet.height - sheet.bottomInset
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: sheet.bottomInset
        color: AppTheme.colors.surfaceContainerLow
        radius: sheet.narrow ? 20 : 0
        MouseArea { anchors.fill: parent }
        Item {
            id: header
            width: parent.width
            height: 56
            ViewIconButton {
                id: lead
                objectName: stack.depth > 1 ? "nestedSheetBack" : "nestedSheetClose"
                anchors.left: parent.left
                anchors.leftMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                iconName: stack.depth > 1 ? "chevron_right" : "close"
                rotation: stack.depth > 1 ? 180 : 0
                tooltip: stack.depth > 1 ? AppLocalizations.back : AppLocalizations.close
                onClicked: stack.depth > 1 ? sheet.back() : sheet.closeNow()
            }
            Text {
                anchors.left: lead.right
                anchors.leftMargin: 8
                anchors.right: actions.left
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
                text: stack.currentItem && stack.currentItem.title !== undefined ? stack.currentItem.title : ""
                font.pixelSize: AppTheme.textStyle("titleLarge").pixelSize
                color: AppTheme.colors.onSurface
            }
            Row {
                id: actions
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                children: stack.currentItem && stack.currentItem.actions !== undefined ? stack.currentItem.actions : []
            }
        }
        T.StackView {
            id: stack
            objectName: "nestedSheetStack"
            anchors.fill: parent
            anchors.topMargin: header.height
            clip: true
            pushEnter: null
            pushExit: null
            popEnter: null
            popExit: null
        }
    }
    Component.onCompleted: if (rootPage) push(rootPage, {})
}
