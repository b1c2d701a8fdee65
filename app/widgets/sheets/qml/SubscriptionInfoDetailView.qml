import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Sheets
import "qrc:/widgets/theme"

// The full figures of a subscription's usage, for its dialog: the used and total traffic, then the
// expiry. The texts can be selected and copied.
Column {
    id: view
    property var info: ({})
    readonly property var rows: [
        { section: AppLocalizations.trafficUsage, items: [
            { label: AppLocalizations.usedTraffic, value: SubscriptionUsage.trafficText(SubscriptionUsage.used(info)) },
            { label: AppLocalizations.totalTraffic, value: SubscriptionUsage.trafficText(Number(info.total)) }] },
        { section: AppLocalizations.expireTime, items: [
            { label: "", value: SubscriptionUsage.expireText(Number(info.expire)) || AppLocalizations.infiniteTime }] }
    ]
    // Every text of the view, in reading order, for copying and for tests.
    readonly property var texts: {
        var out = [];
        for (var i = 0; i < rows.length; i++) {
            out.push(rows[i].section);
            for (var j = 0; j < rows[i].items.length; j++) {
                if (rows[i].items[j].label.length > 0) out.push(rows[i].items[j].label);
                out.push(rows[i].items[j].value);
            }
        }
        return out;
    }
    spacing: 12
    width: 320

    Repeater {
        model: view.rows
        delegate: Column {
            id: section
            required property var modelData
            width: view.width
            ListHeader { width: parent.width; title: section.modelData.section; leftPadding: 16 }
            Repeater {
                model: section.modelData.items
                delegate: ItemPositionProvider {
                    id: pos
                    required property var modelData
                    required property int index
                    width: section.width
                    height: row.height
                    position: section.modelData.items.length === 1 ? "startAndEnd"
                            : index === 0 ? "start" : index === section.modelData.items.length - 1 ? "end" : "middle"
                    DecorationListItem {
                        id: row
                        width: parent.width
                        contentItem: Column {
                            TextEdit {
                                objectName: "detailTitle"
                                width: parent.width
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                text: pos.modelData.label.length > 0 ? pos.modelData.label : pos.modelData.value
                                color: AppTheme.colors.onSurface
                                font.pixelSize: 16
                            }
                            TextEdit {
                                objectName: "detailSubtitle"
                                visible: pos.modelData.label.length > 0
                                width: parent.width
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                text: visible ? pos.modelData.value : ""
                                color: AppTheme.colors.onSurfaceVariant
                                font.pixelSize: 14
                            }
                        }
                    }
                }
            }
        }
    }
}
