import QtQuick
import "qrc:/widgets/theme"

// A content shown as one page, side sheet or bottom sheet: the SheetProvider that tells the content
// its form and the route that a back request or `maybePop(result)` of the content ends.
SheetProvider {
    id: page
    property Component content: null
    property var contentProperties: ({})
    property bool canGoBack: true
    readonly property Item item: loader.item
    readonly property alias route: route
    signal finished(var result)
    implicitWidth: loader.implicitWidth
    implicitHeight: loader.implicitHeight
    PageRoute {
        id: route
        width: page.width
        height: page.height
        canGoBack: page.canGoBack
        onPopRequested: function(result) { page.finished(result) }
        Loader {
            id: loader
            anchors.fill: parent
            sourceComponent: page.content
            onLoaded: {
                for (var k in page.contentProperties) item[k] = page.contentProperties[k];
            }
        }
    }
}
