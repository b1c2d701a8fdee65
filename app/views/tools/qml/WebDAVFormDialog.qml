import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Tools
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/views/config"

// The WebDAV account: address, account and password, checked only on Save; Delete (for a bound
// account) unbinds it without asking.
CommonDialog {
    id: dialog
    objectName: "webDAVDialog"
    title: AppLocalizations.webDAVConfiguration
    property BackupModel model: null
    property bool editing: false
    property string uri: ""
    property string user: ""
    property string password: ""
    property bool passwordHidden: true
    readonly property alias addressField: address
    readonly property alias accountField: account
    readonly property alias passwordField: pass

    function submit() {
        var ok = address.validate();
        ok = account.validate() && ok;
        ok = pass.validate() && ok;
        if (!ok) return;
        if (model.submitDav(address.text, account.text, pass.text)) dialog.pop(true);
    }
    function remove() {
        model.deleteDav();
        dialog.pop(true);
    }

    actions: [
        DialogTextButton {
            objectName: "delete"; visible: dialog.editing
            text: AppLocalizations.delete; onPressedAction: dialog.remove
        },
        DialogTextButton { objectName: "save"; text: AppLocalizations.save; onPressedAction: dialog.submit }
    ]

    Column {
        width: dialog.bodyWidth
        topPadding: 8
        spacing: 12
        CommonTextField {
            id: address
            objectName: "addressField"
            width: parent.width
            labelText: AppLocalizations.address
            tipText: AppLocalizations.addressHelp
            text: dialog.uri
            maxLength: 2048
            maxLines: 5
            validator: function(t) { return dialog.model.validateAddress(t) }
            onSubmitted: account.input.forceActiveFocus()
        }
        CommonTextField {
            id: account
            objectName: "accountField"
            width: parent.width
            labelText: AppLocalizations.account
            text: dialog.user
            maxLength: 128
            validator: function(t) { return dialog.model.validateAccount(t) }
            onSubmitted: pass.input.forceActiveFocus()
        }
        Item {
            width: parent.width
            height: pass.height
            CommonTextField {
                id: pass
                objectName: "passwordField"
                width: parent.width
                labelText: AppLocalizations.password
                text: dialog.password
                maxLength: 512
                // The kit's field has no password mode: while hidden its text is drawn as dots.
                input.color: dialog.passwordHidden ? "transparent" : AppTheme.colors.onSurface
                validator: function(t) { return dialog.model.validatePassword(t) }
                onSubmitted: dialog.submit()
            }
            Text {
                objectName: "passwordDots"
                parent: pass.input
                visible: dialog.passwordHidden
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                text: "\u2022".repeat(pass.text.length)
                color: AppTheme.colors.onSurface
                font.pixelSize: 16
                elide: Text.ElideRight
            }
            IconAction {
                objectName: "showPassword"
                anchors.right: parent.right; anchors.rightMargin: 8
                y: 8
                iconName: dialog.passwordHidden ? "visibility" : "visibility_off"
                tooltip: dialog.passwordHidden ? AppLocalizations.showPassword : AppLocalizations.hidePassword
                onClicked: dialog.passwordHidden = !dialog.passwordHidden
            }
        }
    }
}
