import ZelkVarnel.L10n

// A text setting edited in a dialog, shown as the subtitle. `normalize` (text to text, or nothing)
// is applied to what is typed; the dialog refuses a text that normalizes to nothing or blank, and
// a cancelled dialog changes nothing.
ConfigItem {
    id: item
    property var normalize: null
    kind: "input"
    defaultValue: ""
    subtitle: current === undefined ? "" : String(current)
    dialogTitle: title

    function normalized(t) {
        if (t === undefined || t === null) return undefined;
        if (!normalize) return t;
        var n = normalize(t);
        return n === undefined || n === null ? t : n;
    }
    validator: function(t) {
        var n = item.normalized(t);
        return n !== undefined && String(n).length > 0 ? null : AppLocalizations.emptyTip(item.title);
    }
    onChangedAction: function(v) {
        var n = item.normalized(v);
        if (n !== undefined) storeChange(source, n);
    }
}
