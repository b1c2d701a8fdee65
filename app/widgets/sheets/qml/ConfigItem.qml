import QtQuick
import ZelkVarnel.Sheets

// A row bound to one setting `key` of `source`: it shows the stored value (`defaultValue` while
// none is stored), follows changes made through the same source anywhere, and hands a new value
// to `onChangedAction(source, value)`, which by default stores it.
ListItem {
    id: item
    property SettingsSource source: null
    property string key: ""
    property var defaultValue
    property var titleOf: null
    property var subtitleOf: null
    property var storeChange: function(src, v) { if (src) src.setValue(item.key, v) }
    property int _revision: 0
    readonly property var current: {
        _revision;
        var v = source ? source.value(key) : undefined;
        return v === undefined ? defaultValue : v;
    }
    value: current
    // Texts are made from the messages each time the row is built, so they follow the language.
    title: titleOf ? titleOf() : ""
    subtitle: subtitleOf ? subtitleOf() : ""

    Connections {
        target: item.source
        function onValueChanged(changed) { if (changed === item.key) item._revision++ }
    }
}
