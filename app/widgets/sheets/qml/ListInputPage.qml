import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.L10n
import ZelkVarnel.Sheets
import "dialogs.js" as Dialogs

// Edits an ordered list of texts: added text splits at commas into several values, an edit is
// stored as typed; leaving hands back the list.
EditListPage {
    id: page
    property var items: []
    property int maxLength: -1

    Component.onCompleted: start(items)
    onEditRequested: function(entry) { addOrEdit(entry) }

    function tipFor(verdict, label) {
        if (verdict === "empty") return AppLocalizations.emptyTip(label);
        if (verdict === "tooLong") return AppLocalizations.maxLengthTip(label, page.maxLength);
        if (verdict === "exists") return AppLocalizations.existsTip(label);
        return null;
    }
    function addOrEdit(edited) {
        var editing = edited !== undefined;
        var label = AppLocalizations.value;
        var validator = editing
            ? function(t) { return page.tipFor(ListInputRules.checkEdited(t, edited, page.current), label) }
            : function(t) { return page.tipFor(ListInputRules.checkAdded(t, page.current, page.maxLength), label) };
        openDialog = Dialogs.showCommonDialog(addDialog, T.Overlay.overlay, {
            title: editing ? AppLocalizations.edit : AppLocalizations.add,
            valueField: { label: label, value: editing ? edited : "", validator: validator },
            valueMaxLength: editing ? page.maxLength : -1,
            valueTip: editing ? "" : AppLocalizations.multipleValuesTip
        }, function(result) {
            page.openDialog = null;
            if (result === undefined || !page.visible) return;
            var list = page.current.slice();
            if (editing) {
                var i = list.indexOf(edited);
                if (i >= 0) list[i] = result;
            } else {
                list = list.concat(ListInputRules.splitValues(result));
            }
            page.setCurrent(list);
        });
    }

    Component { id: addDialog; AddDialog {} }
}
