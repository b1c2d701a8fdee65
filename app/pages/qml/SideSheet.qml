import QtQuick
import QtQuick.Templates as T
import "qrc:/widgets/sheets"
import "back.js" as Back

// `showExtend` on a wide window: the kit's modal side sheet holding one screen, given as a URL or a
// component. A tap outside closes it; Escape, and the screen's back, close a page the screen
// stacked over itself first, then the sheet.
ModalSideSheet {
    id: sheet
    property var screen
    property var screenProperties: ({})
    // Escape is the screen's back (below), not the sheet's own close.
    closePolicy: T.Popup.CloseOnPressOutside
    onOpened: if (contentItemOfSheet) contentItemOfSheet.forceActiveFocus()
    onFinished: destroy()
    content: Component {
        FocusScope {
            focus: true
            function route() { return sheet.contentItem.route }
            Keys.onPressed: function(event) {
                if (event.key !== Qt.Key_Escape && event.key !== Qt.Key_Back) return;
                event.accepted = true;
                var r = route();
                if (r.localHistory.length > 0 || !Back.screenBack(screenLoader.item)) r.maybePop(undefined);
            }
            Loader {
                id: screenLoader
                objectName: "sideSheetScreen"
                anchors.fill: parent
                focus: true
                Component.onCompleted: {
                    if (typeof sheet.screen === "string") setSource(sheet.screen, sheet.screenProperties);
                    else sourceComponent = sheet.screen;
                }
            }
        }
    }
}
