import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/views/editor"

// The edit page: the name, a subscription's URL, auto update and its interval, and the profile's
// document with its size and age, replaced by an upload that is pending until Save.
Item {
    id: view
    objectName: "editProfileView"
    property alias profileId: editModel.profileId
    readonly property alias model: editModel
    signal closed()
    // Back: asks first while an upload is pending.
    function back() {
        if (editorOpen) { editorLoader.item.leaveAnswer(); return true }
        editModel.back();
        return true;
    }

    EditProfileModel {
        id: editModel
        onClosed: view.closed()
        onEditorClosed: view.editorText = null
    }
    // The document in the editor over the page while it is open (null: closed).
    property var editorText: null
    readonly property bool editorOpen: editorText !== null
    function openEditor() {
        var text = editModel.documentText();
        if (text === null || text === undefined) return;
        editorText = text;
    }
    // For the tests: the file menu's entries.
    readonly property alias fileMenuEntries: fileMenu.items

    component ErrorLine: Text {
        property string message: ""
        visible: message.length > 0
        text: message
        color: AppTheme.colors.error
        font.pixelSize: 12
        leftPadding: 16
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 120
        clip: true
        Column {
            id: column
            x: 16
            y: 8
            width: view.width - 32
            spacing: 12
            CommonTextField {
                id: nameField
                objectName: "nameField"
                width: parent.width
                labelText: AppLocalizations.name
                maxLength: 64
                text: editModel.name
                onTextChanged: editModel.name = text
            }
            ErrorLine { objectName: "nameError"; message: editModel.errors.name || "" }
            CommonTextField {
                objectName: "urlField"
                visible: editModel.subscription
                width: parent.width
                labelText: AppLocalizations.url
                maxLength: 2048
                maxLines: 5
                text: editModel.url
                onTextChanged: editModel.url = text
            }
            ErrorLine { objectName: "urlError"; message: editModel.subscription ? (editModel.errors.url || "") : "" }
            Item {
                visible: editModel.subscription
                width: parent.width
                height: 48
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: AppLocalizations.autoUpdate
                    color: AppTheme.colors.onSurface
                    font.pixelSize: 16
                }
                AppSwitch {
                    objectName: "autoUpdateSwitch"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    value: editModel.autoUpdate
                    onChangedAction: function(v) { editModel.autoUpdate = v }
                }
            }
            CommonTextField {
                objectName: "intervalField"
                visible: editModel.subscription && editModel.autoUpdate
                width: parent.width
                labelText: AppLocalizations.autoUpdateInterval
                maxLength: 10
                text: editModel.interval
                onTextChanged: editModel.interval = text
            }
            ErrorLine { message: editModel.subscription && editModel.autoUpdate ? (editModel.errors.interval || "") : "" }
            Rectangle {
                objectName: "profileFileItem"
                visible: editModel.fileInfo.size !== undefined
                width: parent.width
                height: 64
                radius: 12
                color: AppTheme.colors.surfaceContainer
                Column {
                    anchors.left: parent.left
                    anchors.leftMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text { text: AppLocalizations.profile; color: AppTheme.colors.onSurface; font.pixelSize: 15 }
                    Row {
                        spacing: 8
                        TextPill { objectName: "fileSize"; text: editModel.fileInfo.size || "" }
                        TextPill { objectName: "fileTime"; text: editModel.fileInfo.time || "" }
                    }
                }
                CommonPopupBox {
                    id: fileMenu
                    objectName: "fileMenu"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    items: [
                        { label: AppLocalizations.edit, iconData: "edit", onPressed: function() { view.openEditor() } },
                        { label: AppLocalizations.upload, iconData: "upload", onPressed: function() { editModel.upload() } }
                    ]
                    target: Component {
                        ViewIconButton {
                            objectName: "fileMoreButton"
                            property var toggleMenu: null
                            iconName: "more_vert"
                            tooltip: AppLocalizations.more
                            onClicked: if (toggleMenu) toggleMenu()
                        }
                    }
                }
            }
        }
    }
    TextPill {
        objectName: "saveButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        filled: true
        text: AppLocalizations.save
        onClicked: editModel.save()
    }
    // Over the whole window, as a page of its own.
    Loader {
        id: editorLoader
        parent: view.Window.window ? view.Window.window.contentItem : view
        anchors.fill: parent
        z: 50
        active: view.editorOpen
        sourceComponent: Rectangle {
            readonly property alias page: page
            function leaveAnswer() { return page.leaveAnswer() }
            color: AppTheme.surfaceLevel("page", AppTheme.revision)
            MouseArea { anchors.fill: parent }
            EditorPage {
                id: page
                objectName: "documentEditor"
                anchors.fill: parent
                title: editModel.editorTitle
                content: view.editorText
                languages: ["yaml"]
                onSave: function(p, title, text) { editModel.saveEdit(text) }
                // The model answers through editorClosed, never at once.
                onLeave: function(p, title, text) { editModel.leaveEdit(text); return false }
            }
        }
    }
}
