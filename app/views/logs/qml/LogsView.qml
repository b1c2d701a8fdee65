import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Logs
import "qrc:/widgets"
import "qrc:/widgets/theme"
import "qrc:/widgets/sheets"
import "qrc:/views/common"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The logs page: the app's log ring, newest line on top, with search, level keywords, pause and
// export. `source` is the ring (a ContainerLogSource in the app); `pageActive` is false while
// another page is shown, which holds the feed.
Item {
    id: root
    objectName: "logsView"
    property LogSource source: null
    property bool pageActive: true
    readonly property alias viewModel: vm
    readonly property alias list: listView
    readonly property alias scaffold: scaffold
    // The last error notice, for the shell's notifier and the tests.
    property string lastError: ""
    property var shownDialog: null
    // Where dialogs open: the window's overlay, looked up when one opens.
    function overlay() { return root.Window.window ? root.Window.window.contentItem : root }

    LogsViewModel {
        id: vm
        source: root.source
        pageActive: root.pageActive
        onExported: function(saved) {
            if (saved) root.shownDialog = Dialogs.showCommonDialog(successDialog, root.overlay(), { parent: root.overlay() }, null);
        }
        onExportFailed: function(error) {
            root.lastError = error;
            snack.show(error);
        }
    }

    Component {
        id: successDialog
        MessageDialog {
            objectName: "exportSuccessDialog"
            title: AppLocalizations.tip
            message: AppLocalizations.exportSuccess
        }
    }

    CommonScaffold {
        id: scaffold
        anchors.fill: parent
        title: AppLocalizations.logs
        searchState: ({ onSearch: function(text) { vm.search(text) }, autoAddSearch: true })
        onKeywordsUpdated: function(keywords) { vm.updateKeywords(keywords) }
        actions: [
            ViewIconButton {
                objectName: "exportLogsButton"
                iconName: "south_rounded"
                tooltip: AppLocalizations.exportLogs
                enabled: !vm.exporting
                onClicked: vm.exportLogs()
            }
        ]
        floatingActionButton: ViewIconButton {
            objectName: "followButton"
            implicitWidth: 56
            implicitHeight: 56
            iconName: vm.autoScrollToEnd ? "block" : "north_rounded"
            tooltip: ""
            background: Rectangle {
                radius: 16
                color: AppTheme.colors.primaryContainer
            }
            scale: 1
            onClicked: vm.autoScrollToEnd ? vm.pause() : vm.resume()
        }

        Item {
            anchors.fill: parent

            Column {
                objectName: "nullStatus"
                anchors.centerIn: parent
                visible: vm.count === 0
                spacing: 12
                AppIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    icon: "insights_rounded"
                    size: 64
                    color: AppTheme.colors.outline
                }
                Text {
                    objectName: "nullTip"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: AppLocalizations.nullTip(AppLocalizations.logs)
                    color: AppTheme.colors.onSurfaceVariant
                    font.pixelSize: 16
                }
            }

            ListView {
                id: listView
                objectName: "logList"
                anchors.fill: parent
                anchors.bottomMargin: scaffold.bodyBottomInset
                visible: vm.count > 0
                clip: true
                model: vm.lines
                // The newest line is row 0; following keeps the view at the top.
                reuseItems: true
                // No current row: the view would animate its current row's place after every
                // insert above it, redrawing the page at full frame rate while lines arrive.
                currentIndex: -1
                highlightFollowsCurrentItem: false
                boundsBehavior: Flickable.StopAtBounds
                bottomMargin: 16
                delegate: LogItem {
                    width: ListView.view.width
                    onKeyword: function(level) { scaffold.addKeyword(level) }
                }
                // Rows inserted above the first shown row while paused keep the shown rows still.
                property real _anchorOffset: 0
                property int _anchorRow: -1
                onMovementEnded: if (contentY - originY > 1 && vm.autoScrollToEnd) vm.pause()
                onFlickStarted: if (vm.autoScrollToEnd && verticalVelocity > 0) vm.pause()
                Connections {
                    target: vm.lines
                    function onRowsAboutToBeInserted() {
                        if (vm.autoScrollToEnd) return;
                        var row = listView.indexAt(0, listView.contentY + 1);
                        listView._anchorRow = row;
                        var item = listView.itemAtIndex(row);
                        listView._anchorOffset = item ? item.y - listView.contentY : 0;
                    }
                    function onRowsInserted(parent, first, last) {
                        if (vm.autoScrollToEnd) {
                            listView.positionViewAtBeginning();
                            return;
                        }
                        if (listView._anchorRow < 0) return;
                        listView.positionViewAtIndex(listView._anchorRow + (last - first + 1), ListView.Beginning);
                        listView.contentY -= listView._anchorOffset;
                        listView._anchorRow = -1;
                    }
                    function onModelReset() { if (vm.autoScrollToEnd) listView.positionViewAtBeginning() }
                }
                Connections {
                    target: vm
                    function onStateChanged() { if (vm.autoScrollToEnd) listView.positionViewAtBeginning() }
                }
            }

            FloatingScrollbar {
                anchors.fill: listView
                visible: listView.visible
                controller: listView
                labelBuilder: function(f) { return vm.dateTimeAt(f) }
            }
        }
    }

    SnackBarHost {
        id: snack
        anchors.fill: parent
    }
}
