// One of `options` for a setting; without a subtitle the row shows the current choice's text.
// A dialog closed without a choice changes nothing.
ConfigItem {
    id: item
    kind: "options"
    subtitle: subtitleOf ? subtitleOf() : (current === undefined ? "" : textBuilder(current))
    dialogTitle: title
    onChangedAction: function(v) { if (v !== undefined) storeChange(source, v) }
}
