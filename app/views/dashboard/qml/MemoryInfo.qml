import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Widgets
import "qrc:/widgets"

// The app's and the core's memory, polled every 2 s while shown, with the last minute's chart.
DashboardCard {
    id: card
    objectName: "memoryInfo"
    semanticLabel: AppLocalizations.memoryInfo
    property bool active: true
    Component.onCompleted: model.memoryActive = Qt.binding(function() { return card.active && card.visible })
    Column {
        width: parent.width
        height: parent.height
        spacing: 8
        DashboardCardHeader { icon: "memory"; title: AppLocalizations.memoryInfo; mobile: card.mobile; textScale: card.textScale }
        Text { objectName: "memoryTotal"; text: card.model.memoryText; font.pixelSize: 28; font.weight: Font.Bold
               color: AppTheme.colors.onSurface }
        LineChart { width: parent.width; height: 28; points: card.model.memoryHistory; color: AppTheme.colors.primary; duration: 0 }
    }
}
