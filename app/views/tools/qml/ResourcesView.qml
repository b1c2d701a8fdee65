import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.L10n
import ZelkVarnel.Tools
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/config"

// The geodata screen: the auto-update options and one row per geodata file.
CommonScaffold {
    id: view
    objectName: "resourcesView"
    title: AppLocalizations.resources
    property ResourcesModel model: ResourcesModel {}
    // Opens the interval dialog, as a tap on its row does.
    function editInterval() { intervalRow.clicked(); return intervalRow.openDialog }

    ConfigList {
        ConfigSection {
            title: AppLocalizations.geoOptions
            ConfigRow {
                objectName: "geoAutoUpdateItem"
                kind: "toggle"; iconName: "update"
                title: AppLocalizations.geoAutoUpdate
                value: view.model.autoUpdate
                onChangedAction: function(on) { view.model.setAutoUpdate(on) }
            }
            ConfigRow {
                id: intervalRow
                objectName: "geoIntervalItem"
                kind: "input"; iconName: "timer"
                title: AppLocalizations.geoAutoUpdateInterval
                subtitle: view.model.intervalText
                value: view.model.interval
                suffixText: AppLocalizations.hours
                validator: function(t) { return view.model.validateInterval(t) }
                onChangedAction: function(r) { if (r !== undefined) view.model.submitInterval(r) }
            }
        }
        ConfigSection {
            title: AppLocalizations.geoResources
            Repeater {
                model: view.model.resources
                GeoResourceRow { required property string modelData; name: modelData; model: view.model }
            }
        }
    }
}
