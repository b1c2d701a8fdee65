import QtQuick
import ZelkVarnel.L10n

// One row of the DNS page, made from its description: a toggle, a text (written as entered, only
// an empty one refused), the mode options, a list page or the policy's key/value page.
ConfigRow {
    id: row
    required property var modelData
    required property Item owner
    readonly property string path: modelData.path
    objectName: modelData.name + "Item"
    title: modelData.title
    kind: modelData.kind === "toggle" ? "toggle" : modelData.kind === "text" ? "input"
        : modelData.kind === "mode" ? "options" : "default"
    value: owner.v(path)
    subtitle: modelData.subtitle ? modelData.subtitle
        : modelData.kind === "text" ? String(value)
        : modelData.kind === "mode" ? textBuilder(value) : ""
    maxLength: modelData.max || -1
    options: ["normal", "fake-ip", "redir-host", "hosts"]
    textBuilder: function(m) {
        return m === "fake-ip" ? "fakeIp" : m === "redir-host" ? "redirHost" : String(m)
    }
    validator: function(t) { return t.length === 0 ? AppLocalizations.emptyTip(row.title) : "" }
    onChangedAction: function(r) {
        if (r !== undefined) owner.settings.setValue(row.path, r)
    }
    onTapAction: function() {
        if (modelData.kind === "list") owner.openList(row.path, row.title, modelData.max);
        else if (modelData.kind === "map") owner.openMap(row.path, row.title);
    }
}
