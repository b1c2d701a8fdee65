import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The five local inbound ports, read from the settings once when it opens and written together
// on Submit. Collapsed it shows the mixed port alone; a refused hidden field expands it.
CommonDialog {
    id: dialog
    objectName: "portDialog"
    title: AppLocalizations.port
    property bool expanded: false
    property PortDialogModel model: PortDialogModel {}
    readonly property alias fields: fieldRepeater
    property QtObject confirm: null

    function validateAll() {
        for (var i = 0; i < fieldRepeater.count; ++i) fieldRepeater.itemAt(i).validate();
    }
    function submit() {
        if (model.submit()) {
            dialog.pop(true);
        } else if (expanded) {
            validateAll();
        } else {
            expanded = true;
            Qt.callLater(validateAll);
        }
    }
    function reset() {
        confirm = Dialogs.showCommonDialog(messageDialog, T.Overlay.overlay, {
            title: AppLocalizations.reset, message: AppLocalizations.resetTip
        }, function(ok) {
            dialog.confirm = null;
            if (ok !== true) return;
            dialog.model.reset();
            if (dialog.opened) dialog.pop(true);
        });
    }

    // The expand button on the left, Reset and Submit on the right.
    actions: [
        IconAction {
            id: expandButton
            objectName: "expand"
            iconName: dialog.expanded ? "expand_less" : "expand_more"
            tooltip: dialog.expanded ? AppLocalizations.showLess : AppLocalizations.showMore
            onClicked: dialog.expanded = !dialog.expanded
        },
        Item {
            width: Math.max(0, dialog.bodyWidth - expandButton.width - resetButton.width - submitButton.width - 24)
            height: 1
        },
        DialogTextButton { id: resetButton; objectName: "reset"; text: AppLocalizations.reset; onPressedAction: dialog.reset },
        DialogTextButton { id: submitButton; objectName: "submit"; text: AppLocalizations.submit; onPressedAction: dialog.submit }
    ]

    Column {
        width: dialog.bodyWidth
        // Room for the first field's label, which stands above its outline.
        topPadding: 8
        spacing: 12
        Behavior on height { enabled: !AppTheme.animationsDisabled; NumberAnimation { duration: 300; easing.type: Easing.OutQuint } }
        Repeater {
            id: fieldRepeater
            model: 5
            CommonTextField {
                required property int index
                objectName: "portField" + index
                width: dialog.bodyWidth
                visible: index === 0 || dialog.expanded
                labelText: dialog.model.labels[index]
                text: dialog.model.texts[index]
                maxLength: 5
                // Digits only: anything else typed or pasted is dropped.
                input.onTextChanged: {
                    var digits = input.text.replace(/[^0-9]/g, "");
                    if (digits !== input.text) {
                        var keep = input.cursorPosition - (input.text.length - digits.length);
                        input.text = digits;
                        input.cursorPosition = Math.max(0, Math.min(keep, digits.length));
                        return;
                    }
                    dialog.model.setText(index, input.text);
                }
                validator: function(t) { dialog.model.texts; return dialog.model.validate(index) }
                onSubmitted: dialog.submit()
            }
        }
    }
    Component { id: messageDialog; MessageDialog {} }
}
