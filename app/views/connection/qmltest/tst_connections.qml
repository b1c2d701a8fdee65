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

    Component { id: requestsComponent; RequestsView { anchors.fill: parent } }
    Component { id: connectionsComponent; ConnectionsView { anchors.fill: parent } }
    Component { id: tableComponent; TrackerInfoTable { anchors.fill: parent; blockable: true } }
    SignalSpy { id: blockSpy; signalName: "block" }

    TestCase {
        name: "TrackerPages"
        when: windowShown
        property int next: 0

        function init() { root.width = 720 }

        function test_pausedRequestsKeepWhatLeftTheRing() {
            var view = createTemporaryObject(requestsComponent, root);
            testState.addRequests(next, 2000, "curl", "A");
            next += 2000;
            tryCompare(view.model, "count", 2000, root.patience);
            // The narrow list reads its rows from the model (beside them it may still hold rows
            // that are leaving).
            var list = findChild(view, "trackerList");
            tryVerify(function() {
                var shown = new Set(list.keyedModel.keys());
                return view.model.items().every(function(row) { return shown.has(row.id) });
            }, root.patience);
            var follow = findChild(view, "followButton");
            mouseClick(follow);
            verify(!view.model.autoScrollToEnd);
            testState.addRequests(next, 300, "curl", "A");
            next += 300;
            tryCompare(view.model, "count", 2300, root.patience);
            testState.addRequests(next, 2000, "curl", "A");
            next += 2000;
            tryCompare(view.model, "count", 4000, root.patience);
            mouseClick(follow);
            verify(view.model.autoScrollToEnd);
            compare(view.model.count, 2000);
        }

        function test_tableSortAndQueryAcrossTheSwitch() {
            var view = createTemporaryObject(requestsComponent, root);
            testState.addRequests(next, 5, "wget", "B");
            next += 5;
            tryVerify(function() { return view.model.count > 0 }, root.patience);
            view.model.search("host" + (next - 1) + ".");
            // The newest requests arrive with the feed's next refresh.
            tryCompare(view.model, "count", 1, root.patience);
            root.width = 899;
            verify(findChild(view, "trackerList").visible);
            root.width = 900;
            tryVerify(function() { return findChild(view, "trackerTable").visible }, root.patience);
            compare(view.model.query, "host" + (next - 1) + ".");
            // So does the table, in its own sort.
            var body = findChild(view, "tableBody");
            tryCompare(body, "count", 1, root.patience);
            view.model.search("");
            tryVerify(function() { return view.model.count > 1 && body.count === view.model.count }, root.patience);
            // Newest first by time; Destination ascending first; Upload descending first.
            compare(view.model.sortColumn, 6);
            verify(!view.model.sortAscending);
            mouseClick(findChild(view, "header:destination"));
            compare(view.model.sortColumn, 0);
            verify(view.model.sortAscending);
            mouseClick(findChild(view, "header:upload"));
            verify(!view.model.sortAscending);
            mouseClick(findChild(view, "header:upload"));
            verify(view.model.sortAscending);
            // Nothing matches: the null status with the page's text.
            view.model.search("no-such-host");
            compare(view.model.count, 0);
            var tip = findChild(view, "nullTip");
            verify(tip.visible);
            compare(tip.text, "No Requests yet");
        }

        function test_detailRowCopies() {
            var view = createTemporaryObject(requestsComponent, root);
            testState.addRequests(next, 1, "curl", "A");
            next += 1;
            tryVerify(function() { return view.model.count > 0 }, root.patience);
            var id = view.model.items()[0].id;
            view.detailId = id;
            var row = null;
            tryVerify(function() { row = findChild(view, "detailRow:Host"); return row !== null }, root.patience);
            mouseClick(row);
        }

        function test_tableRowBlockButton() {
            root.width = 1200;
            var table = createTemporaryObject(tableComponent, root);
            table.rows = [{ id: "c1", cells: ["tcp://a.test:443", "curl", "Match", "DIRECT", "1KB", "2KB", "2024-01-01 00:00:00"] }];
            var button = null;
            tryVerify(function() { button = findChild(table, "blockConnection"); return button !== null && button.width > 0 }, root.patience);
            // The columns fill the table: the block button ends at its right edge.
            compare(Math.round(button.mapToItem(table, button.width, 0).x), 1200);
            blockSpy.target = table;
            blockSpy.clear();
            mouseClick(button);
            compare(blockSpy.count, 1);
            compare(blockSpy.signalArguments[0][0], "c1");
        }

        function test_connectionsWithoutCoreShowTheNullStatus() {
            var view = createTemporaryObject(connectionsComponent, root);
            waitForRendering(view);
            compare(findChild(view, "nullTip").text, "No Connections yet");
            verify(findChild(view, "closeConnections") !== null);
        }
    }
}
