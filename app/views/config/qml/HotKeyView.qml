import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/widgets/sheets/dialogs.js" as Dialogs

// The hot-key screen: the five actions with their bindings; a tap records a new one. The page only
// stores bindings: the hot-key manager registers them with the system as they change.
ConfigPage {
    id: view
    objectName: "hotKeyView"
    title: AppLocalizations.hotkeyManagement
    property HotKeySettings settings: HotKeySettings {}
    property QtObject openDialog: null

    function record(action) {
        openDialog = Dialogs.showCommonDialog(recorderDialog, T.Overlay.overlay, { settings: settings, action: action },
                                              function(r) {
            var recorder = view.openDialog ? view.openDialog.recorder : null;
            view.openDialog = null;
            if (r === undefined) return;
            if (r.removed) {
                view.settings.remove(action);
                return;
            }
            var message = recorder ? recorder.confirm() : "";
            if (message !== "")
                view.openDialog = Dialogs.showCommonDialog(tipDialog, T.Overlay.overlay, { message: message },
                                                           function() { view.openDialog = null });
        });
    }

    ConfigList {
        Repeater {
            model: view.settings.count
            T.ItemDelegate {
                id: row
                required property int index
                objectName: "hotKeyRow" + index
                width: parent ? parent.width : 0
                leftPadding: 16
                rightPadding: 16
                topPadding: 12
                bottomPadding: 12
                implicitHeight: Math.max(56, texts.implicitHeight + topPadding + bottomPadding)
                onClicked: view.record(index)
                background: Rectangle {
                    color: row.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
                         : row.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
                }
                contentItem: Column {
                    id: texts
                    Text {
                        width: parent.width
                        text: view.settings.label(row.index)
                        color: AppTheme.colors.onSurface
                        font.pixelSize: 16
                    }
                    Text {
                        objectName: "subtitle"
                        width: parent.width
                        text: { view.settings.revision; return view.settings.subtitle(row.index) }
                        color: AppTheme.colors.primary
                        font.pixelSize: 14
                    }
                }
            }
        }
    }
    Component { id: recorderDialog; HotKeyRecorderDialog {} }
    Component { id: tipDialog; TipDialog {} }
}
