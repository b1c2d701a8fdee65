import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/common"

// The edit page: the name, a subscription's URL, auto update and its interval, and the profile's
// document with its size and age, replaced by an upload that is pending until Save.
Item {
    id: view
    objectName: "editProfileView"
    property alias profileId: editModel.profileId
    readonly property alias model: editModel
    signal closed()
    // Back: asks first while an upload is pending.
    function back() { editModel.back(); return true }

    EditProfileModel { id: editModel; onClosed: view.closed() }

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
                TextPill {
                    objectName: "uploadButton"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: AppLocalizations.upload
                    onClicked: editModel.upload()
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
}
