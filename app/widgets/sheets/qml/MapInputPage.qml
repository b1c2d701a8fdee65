import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.L10n
import "dialogs.js" as Dialogs

// Edits an ordered list of key/value pairs, stored as typed (no splitting); keys are unique.
// `map` and the result are arrays of [key, value] pairs, so the order holds for any key (an
// object would move integer-like keys to the front).
EditListPage {
    id: page
    property var map: []
    property int keyMaxLength: 512
    property int valueMaxLength: 2048

    keyOf: function(entry) { return entry.key }
    // Entries compare as objects: one replaced through the edit dialog is a change even unaltered.
    sameEntry: function(a, b) { return a === b }
    titleOf: function(entry) { return entry.key }
    subtitleOf: function(entry) { return entry.value }
    resultOf: function(entries) { return entries.map(function(e) { return [e.key, e.value] }) }

    Component.onCompleted: {
        var pairs = Array.isArray(map) ? map : Object.keys(map).map(function(k) { return [k, map[k]] });
        start(pairs.map(function(p) { return { key: String(p[0]), value: String(p[1]) } }));
    }
    onEditRequested: function(entry) { addOrEdit(entry) }

    function addOrEdit(edited) {
        var editing = edited !== undefined;
        var keyValidator = function(t) {
            if (editing && t === edited.key) return null;
            for (var i = 0; i < page.current.length; ++i)
                if (page.current[i].key === t) return AppLocalizations.existsTip(AppLocalizations.key);
            return null;
        };
        openDialog = Dialogs.showCommonDialog(addDialog, T.Overlay.overlay, {
            title: editing ? AppLocalizations.edit : AppLocalizations.add,
            keyField: { label: AppLocalizations.key, value: editing ? edited.key : "", validator: keyValidator },
            valueField: { label: AppLocalizations.value, value: editing ? edited.value : "" },
            keyMaxLength: page.keyMaxLength,
            valueMaxLength: page.valueMaxLength
        }, function(result) {
            page.openDialog = null;
            if (result === undefined || !page.visible) return;
            var entry = { key: result[0], value: result[1] };
            var list = page.current.slice();
            if (editing) {
                for (var i = 0; i < list.length; ++i) {
                    if (list[i].key === edited.key) {
                        list[i] = entry;
                        break;
                    }
                }
            } else {
                list.push(entry);
            }
            page.setCurrent(list);
        });
    }

    Component { id: addDialog; AddDialog {} }
}
