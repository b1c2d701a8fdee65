import QtQuick
import QtTest
import "qrc:/views"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 720
    height: 800

    Component { id: viewComponent; ActivityView { anchors.fill: parent } }

    TestCase {
        name: "ActivityPage"
        when: windowShown

        function init() { testState.setOpenLogs(false) }

        function test_logsSegmentFollowsTheSetting() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            var tabs = findChild(view, "activityTabs");
            compare(tabs.count, 2);
            compare(tabs.value, "connections");
            testState.setOpenLogs(true);
            tryCompare(tabs, "count", 3, root.patience);
            tabs.changed("logs");
            compare(tabs.value, "logs");
            // Turned off while shown: connections at once; back on: logs again.
            testState.setOpenLogs(false);
            tryCompare(tabs, "value", "connections", root.patience);
            testState.setOpenLogs(true);
            tryCompare(tabs, "value", "logs", root.patience);
        }

        // A screen whose content is wider than the page is not centred off the page's edge.
        function test_theScreenFillsTheBody() {
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            var body = findChild(view, "activityBody");
            var screen = findChild(view, "activityScreen");
            verify(screen);
            tryCompare(screen, "width", body.width, root.patience);
            compare(screen.height, body.height);
            compare(screen.mapToItem(body, 0, 0).x, 0);
        }

        function test_aNewPageStartsOnConnections() {
            testState.setOpenLogs(true);
            var view = createTemporaryObject(viewComponent, root);
            waitForRendering(view);
            compare(findChild(view, "activityTabs").value, "connections");
        }
    }
}
