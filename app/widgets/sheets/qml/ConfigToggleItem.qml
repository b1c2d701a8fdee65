// A switch row over a bool setting.
ConfigItem {
    kind: "toggle"
    defaultValue: false
    onChangedAction: function(v) { storeChange(source, v) }
}
