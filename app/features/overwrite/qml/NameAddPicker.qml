import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The add picker of a name list: the offered names by section (`names.offer`); a tap stages a
// name, shown as added at once, and the list takes a section's names once after the delay.
Item {
    id: page
    objectName: "nameAddPicker"
    property var sheet: null
    property var names: null
    readonly property string title: AppLocalizations.add
    function leaving() { if (names) names.leave() }
    Component.onDestruction: leaving()
    function positionOf(i, n) { return n === 1 ? "startAndEnd" : i === n - 1 ? "end" : i === 0 ? "start" : "middle" }
    readonly property var entries: {
        var out = [];
        var offer = names ? names.offer : [];
        for (var s = 0; s < offer.length; ++s) {
            out.push({ header: true, title: offer[s].title });
            var items = offer[s].items;
            for (var i = 0; i < items.length; ++i)
                out.push({ header: false, key: offer[s].key, value: items[i].value, label: items[i].subtitle,
                           staged: items[i].staged, position: positionOf(i, items.length) });
        }
        return out;
    }
    Text {
        objectName: "noData"
        visible: page.entries.length === 0
        anchors.centerIn: parent
        text: AppLocalizations.noData
        font.pixelSize: 16
        color: AppTheme.colors.onSurfaceVariant
    }
    ListView {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        clip: true
        model: page.entries
        delegate: Loader {
            required property var modelData
            width: ListView.view.width
            sourceComponent: modelData.header ? headerRow : nameRow
            Component {
                id: headerRow
                Item {
                    height: 36
                    Text {
                        anchors.bottom: parent.bottom
                        anchors.bottomMargin: 6
                        x: 8
                        text: modelData.title
                        font.pixelSize: AppTheme.textStyle("titleSmall").pixelSize
                        font.weight: 600
                        color: AppTheme.colors.primary
                    }
                }
            }
            Component {
                id: nameRow
                OverwriteFormRow {
                    objectName: "offer_" + modelData.value
                    title: modelData.value
                    position: modelData.position
                    opacity: modelData.staged ? 0.5 : 1
                    onPressed: if (!modelData.staged) page.names.add(modelData.value, modelData.key)
                    trailing: Component {
                        Text {
                            horizontalAlignment: Text.AlignRight
                            text: modelData.staged ? "\u2713" : modelData.label
                            elide: Text.ElideRight
                            font.pixelSize: 14
                            color: AppTheme.colors.onSurfaceVariant
                        }
                    }
                }
            }
        }
    }
}
