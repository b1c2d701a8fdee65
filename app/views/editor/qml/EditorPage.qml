import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Editor
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The full-page code editor. The caller pushes it in a PageRoute and hands it the title and the
// content (null while it still loads); `onSave(page, title, text)` makes it editable, and
// `onLeave(page, title, text)` answers (or resolves to) whether a back action may close it.
Item {
    id: root
    objectName: "editorPage"
    property string title: ""
    property var content: null
    property var languages: []
    property bool supportImport: false
    property bool titleEditable: false
    property var onSave: null
    property var onLeave: null
    property bool mobile: width < 600
    readonly property bool readOnly: !onSave
    readonly property alias controller: editor
    readonly property alias textEdit: textEdit
    readonly property alias findPanel: findPanel
    readonly property alias menuBox: menuBox
    // The title as edited in the app bar.
    property string editedTitle: title
    readonly property bool saveEnabled: !readOnly && revision >= 0 && editor.saveEnabled(editedTitle, title)
    // Bumped on every change of the text's modified flag, so the save button is re-checked.
    property int revision: 0
    property string lastSnack: ""
    property var contextMenu: null

    function overlay() { return root.Window.window ? root.Window.window.contentItem : root }
    function showSnack(text) {
        lastSnack = text;
        snack.show(text);
    }
    function handleSearch() {
        editor.openFind();
        Qt.callLater(findPanel.focusInput);
    }
    function save() {
        if (root.onSave) root.onSave(root, root.editedTitle, editor.text());
    }
    function leaveAnswer() {
        if (!root.onLeave) return true;
        return root.onLeave(root, root.editedTitle, editor.text());
    }
    function handleImportFromUrl() {
        return Dialogs.showCommonDialog(urlDialog, overlay(), { parent: overlay() }, function(value) {
            if (value === undefined || value === null) return;
            editor.importFromUrl(value);
        });
    }
    function handleImportFromFile() { editor.pickAndImportFile() }
    function openContextMenu(x, y) {
        if (contextMenu) contextMenu.close();
        var entries = editor.contextEntries(textEdit.selectionStart, textEdit.selectionEnd, root.readOnly);
        if (entries.length === 0) return null;
        var p = textEdit.mapToItem(overlay(), x, y);
        contextMenu = selectionMenu.createObject(overlay(), { entries: entries, x: p.x, y: p.y });
        contextMenu.open();
        return contextMenu;
    }
    function runContextEntry(key) {
        if (key === "copy") textEdit.copy();
        else if (key === "paste") textEdit.paste();
        else if (key === "cut") textEdit.cut();
        else if (key === "selectAll") textEdit.selectAll();
    }

    onContentChanged: editor.setContent(content)
    Component.onDestruction: if (contextMenu) contextMenu.close()

    CodeEditorController {
        id: editor
        document: textEdit.textDocument
        languages: root.languages
        onModifiedChanged: root.revision++
        onImportFailed: function(message) {
            root.showSnack(message.length > 0 ? message : AppLocalizations.unknownNetworkError);
        }
        property var _shown: null
        onFindChanged: {
            if (currentMatch < 0 || currentMatchStart < 0) {
                _shown = null;
                return;
            }
            var key = currentMatch + ":" + currentMatchStart + ":" + currentMatchLength;
            if (_shown === key) return;
            _shown = key;
            textEdit.select(currentMatchStart, currentMatchStart + currentMatchLength);
            flick.ensureVisible(textEdit.positionToRectangle(currentMatchStart));
        }
        Component.onCompleted: setContent(root.content)
    }

    Component {
        id: urlDialog
        InputDialog {
            objectName: "importUrlDialog"
            title: AppLocalizations["import"]
            labelText: AppLocalizations.url
            maxLength: 2048
            validator: function(text) {
                if (text.length === 0) return AppLocalizations.emptyTip(AppLocalizations.value);
                if (!EditorRules.isUrl(text)) return AppLocalizations.urlTip(AppLocalizations.value);
                return null;
            }
        }
    }

    Component {
        id: selectionMenu
        T.Popup {
            id: menu
            objectName: "selectionMenu"
            property var entries: []
            padding: 4
            closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
            onClosed: { if (root.contextMenu === menu) root.contextMenu = null; menu.destroy() }
            background: Rectangle { radius: 10; color: AppTheme.colors.surfaceContainerHighest; border.color: AppTheme.colors.outlineVariant }
            contentItem: Row {
                spacing: 2
                Repeater {
                    model: menu.entries
                    delegate: T.Button {
                        required property string modelData
                        objectName: "menu_" + modelData
                        padding: 8
                        contentItem: Text {
                            text: AppLocalizations[modelData]
                            font.pixelSize: 14
                            color: AppTheme.colors.onSurface
                        }
                        background: Rectangle {
                            radius: 6
                            color: parent.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12) : "transparent"
                        }
                        onClicked: { root.runContextEntry(modelData); menu.close() }
                    }
                }
            }
        }
    }

    CommonPopScope {
        anchors.fill: parent
        popCallback: function(context) { return root.leaveAnswer() }

        ScaffoldTitleSlot {
            anchors.fill: parent
            title: Component {
                TextInput {
                    objectName: "titleField"
                    width: Math.max(120, scaffold.width - 220)
                    text: root.editedTitle
                    enabled: root.titleEditable
                    maximumLength: 20
                    clip: true
                    font.pixelSize: AppTheme.textStyle("titleLarge").pixelSize
                    font.weight: 600
                    color: AppTheme.colors.onSurface
                    onTextChanged: root.editedTitle = text
                    Text {
                        visible: parent.text.length === 0
                        text: AppLocalizations.unnamed
                        font: parent.font
                        color: AppTheme.colors.onSurfaceVariant
                    }
                }
            }

            CommonScaffold {
                id: scaffold
                anchors.fill: parent
                actions: [
                    ViewIconButton {
                        objectName: "saveButton"
                        visible: !root.readOnly
                        iconName: "check"
                        tooltip: AppLocalizations.save
                        enabled: root.saveEnabled
                        onClicked: root.save()
                    },
                    CommonPopupBox {
                        id: menuBox
                        objectName: "moreMenu"
                        target: Component {
                            ViewIconButton {
                                property var toggleMenu: null
                                objectName: "moreButton"
                                iconName: "more_vert"
                                tooltip: AppLocalizations.more
                                onClicked: toggleMenu()
                            }
                        }
                        items: {
                            var list = [
                                { label: AppLocalizations.search, iconData: "search", onPressed: root.handleSearch },
                                { label: AppLocalizations.undo, onPressed: textEdit.canUndo ? function() { textEdit.undo() } : undefined },
                                { label: AppLocalizations.redo, onPressed: textEdit.canRedo ? function() { textEdit.redo() } : undefined }
                            ];
                            if (root.supportImport && !root.readOnly) {
                                list.push({ label: AppLocalizations.externalFetch, iconData: "expand_more", children: [
                                    { label: AppLocalizations.importUrl, onPressed: root.handleImportFromUrl },
                                    { label: AppLocalizations.importFile, onPressed: root.handleImportFromFile }
                                ] });
                            }
                            return list;
                        }
                    }
                ]

                Item {
                    anchors.fill: parent

                    FindPanel {
                        id: findPanel
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        height: implicitHeight
                        controller: editor
                        mobile: root.mobile
                    }

                    Rectangle {
                        anchors.fill: editorArea
                        color: AppTheme.colors.surface || AppTheme.colors.scaffoldBackground
                    }

                    Item {
                        id: editorArea
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: findPanel.bottom
                        anchors.bottom: parent.bottom

                        EditorGutter {
                            id: gutter
                            objectName: "gutter"
                            anchors.top: parent.top
                            anchors.bottom: parent.bottom
                            width: preferredWidth
                            controller: editor
                            contentY: flick.contentY
                            textTop: textEdit.topPadding
                            font: textEdit.font
                            foldWidth: 20
                            numberColor: AppTheme.colors.outline
                            markerColor: AppTheme.colors.onSurfaceVariant
                        }

                        Flickable {
                            id: flick
                            objectName: "editorFlick"
                            anchors.left: gutter.right
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.bottom: parent.bottom
                            anchors.rightMargin: 16
                            clip: true
                            contentWidth: Math.max(width, textEdit.implicitWidth)
                            contentHeight: Math.max(height, textEdit.implicitHeight)
                            boundsBehavior: Flickable.StopAtBounds
                            // The highlighting follows what is shown.
                            onContentYChanged: editor.setViewport(contentY - textEdit.topPadding, height)
                            onHeightChanged: editor.setViewport(contentY - textEdit.topPadding, height)
                            function ensureVisible(r) {
                                if (contentX >= r.x) contentX = r.x;
                                else if (contentX + width <= r.x + r.width) contentX = r.x + r.width - width;
                                if (contentY >= r.y) contentY = r.y;
                                else if (contentY + height <= r.y + r.height) contentY = r.y + r.height - height;
                            }
                            TextEdit {
                                id: textEdit
                                objectName: "textEdit"
                                width: flick.contentWidth
                                height: flick.contentHeight
                                topPadding: 4
                                bottomPadding: 24
                                leftPadding: 4
                                readOnly: root.readOnly
                                selectByMouse: true
                                persistentSelection: true
                                textFormat: TextEdit.PlainText
                                wrapMode: TextEdit.NoWrap
                                tabStopDistance: fontMetrics.averageCharacterWidth * 4
                                font.family: Qt.fontFamilies().indexOf("JetBrains Mono") >= 0 ? "JetBrains Mono" : "monospace"
                                // Code shows its characters as typed: no ligatures.
                                font.preferShaping: false
                                font.pixelSize: AppTheme.ap(AppTheme.textStyle("bodyLarge").pixelSize || 16)
                                color: AppTheme.colors.onSurface
                                selectionColor: AppTheme.withAlpha(AppTheme.colors.primary, 0.3)
                                selectedTextColor: AppTheme.colors.onSurface
                                focus: true
                                onCursorRectangleChanged: flick.ensureVisible(cursorRectangle)
                                Keys.onPressed: function(event) {
                                    if (event.matches(StandardKey.Find)) {
                                        root.handleSearch();
                                        event.accepted = true;
                                    }
                                }
                                TapHandler {
                                    acceptedButtons: Qt.RightButton
                                    onTapped: function(eventPoint) {
                                        root.openContextMenu(eventPoint.position.x, eventPoint.position.y);
                                    }
                                }
                                FontMetrics { id: fontMetrics; font: textEdit.font }
                            }
                        }

                        CommonScrollBar {
                            anchors.right: parent.right
                            anchors.top: parent.top
                            anchors.bottom: parent.bottom
                            flickable: flick
                        }

                        // The cover while the caller still loads the content.
                        Rectangle {
                            objectName: "loadingCover"
                            anchors.fill: parent
                            color: AppTheme.colors.surface || AppTheme.colors.scaffoldBackground
                            opacity: editor.hasContent ? 0 : 1
                            visible: opacity > 0
                            Behavior on opacity { NumberAnimation { duration: AppTheme.motionDuration(300) } }
                            BusyCircle {
                                objectName: "loadingIndicator"
                                anchors.centerIn: parent
                                width: 200
                                height: 200
                            }
                        }
                    }
                }
            }
        }
    }

    SnackBarHost {
        id: snack
        anchors.fill: parent
    }
}
