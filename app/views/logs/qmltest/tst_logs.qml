import QtQuick
import QtQuick.Templates as T
import QtTest
import ZelkVarnel.Logs
import "qrc:/views/logs"

Item {
    id: root
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000
    width: 480
    height: 800

    RingLogSource { id: ring }

    Component {
        id: pageComponent
        LogsView { width: root.width; height: root.height; source: ring }
    }

    TestCase {
        name: "LogsView"
        when: windowShown
        property var page: null

        function init() {
            ring.clear();
            ring.saveAnswer = true;
            ring.saveError = "";
        }
        function cleanup() {
            if (page) page.destroy();
            page = null;
        }
        function open() {
            page = createTemporaryObject(pageComponent, root);
            verify(page);
            return page;
        }
        function find(name, item) {
            return findChild(item || page, name);
        }
        // The payload shown in the row at the top of the list's view.
        function topPayload() {
            var list = page.list;
            var row = list.indexAt(10, list.contentY + 2);
            var item = list.itemAtIndex(row);
            return item ? item.payload : "";
        }

        function test_emptyRingShowsTheNullTip() {
            open();
            compare(find("nullTip").text, "No Logs yet");
            verify(find("nullStatus").visible);
            ring.append("info", "first");
            tryCompare(page.viewModel, "count", 1, root.patience);
            verify(!find("nullStatus").visible);
        }

        function test_chipsFilterByLevelAndTwoLevelsShowNothing() {
            ring.append("info", "starting");
            ring.append("error", "dial failed");
            ring.append("warning", "slow");
            open();
            compare(page.viewModel.count, 3);
            // Row 1 is the error line (newest first).
            waitForRendering(page.list);
            var errorRow = page.list.itemAtIndex(1);
            compare(errorRow.level, "error");
            mouseClick(findChild(errorRow, "levelChip"));
            tryCompare(page.viewModel, "count", 1, root.patience);
            compare(page.viewModel.keywords, ["error"]);
            var warningChip = findChild(page.list.itemAtIndex(0), "levelChip");
            // Only the error row is shown: add the warning keyword through the scaffold.
            page.scaffold.addKeyword("warning");
            tryCompare(page.viewModel, "count", 0, root.patience);
            verify(find("nullStatus").visible);
            page.scaffold.removeKeyword("warning");
            page.scaffold.removeKeyword("error");
            tryCompare(page.viewModel, "count", 3, root.patience);
        }

        function test_searchMatchesPayloadAndLevel() {
            ring.append("info", "a warning sign");
            ring.append("warning", "slow");
            ring.append("info", "other");
            open();
            page.viewModel.search("warn");
            compare(page.viewModel.count, 2);
            page.viewModel.search("");
            compare(page.viewModel.count, 3);
        }

        function test_pausedAThousandNewLinesMoveNothing() {
            ring.appendMany(5000, "info", 0);
            open();
            waitForRendering(page.list);
            compare(topPayload(), "line 4999");
            // Look at older lines, then pause with the button.
            page.list.positionViewAtIndex(200, ListView.Beginning);
            mouseClick(find("followButton"));
            compare(page.viewModel.autoScrollToEnd, false);
            waitForRendering(page.list);
            var before = topPayload();
            compare(before, "line 4799");
            ring.appendMany(1000, "info", 5000);
            tryCompare(page.viewModel, "count", 6000, root.patience);
            waitForRendering(page.list);
            compare(topPayload(), before);
            // Resuming shows the ring's newest line at the top.
            mouseClick(find("followButton"));
            tryCompare(page.viewModel, "count", 5000, root.patience);
            waitForRendering(page.list);
            compare(topPayload(), "line 5999");
        }

        function test_followingKeepsTheNewestLineOnTop() {
            ring.appendMany(100, "info", 0);
            open();
            ring.appendMany(50, "info", 100);
            tryCompare(page.viewModel, "count", 150, root.patience);
            waitForRendering(page.list);
            compare(topPayload(), "line 149");
        }

        function test_exportOffersTheDatedFileAndShowsSuccess() {
            ring.append("info", "hello", "2024-05-01 12:30:05");
            open();
            mouseClick(find("exportLogsButton"));
            tryVerify(function() { return ring.savedName.length > 0 }, root.patience);
            verify(/^zelk-varnel_\d{4}-\d{2}-\d{2}\.log$/.test(ring.savedName), ring.savedName);
            compare(ring.savedText, "Log(logLevel: LogLevel.info, payload: hello, dateTime: 2024-05-01 12:30:05)");
            tryVerify(function() { return page.shownDialog !== null }, root.patience);
            var dialog = page.shownDialog;
            tryCompare(dialog, "opened", true, root.patience);
            compare(dialog.message, "Export successful");
            dialog.close();
        }

        function test_aFailedExportShowsTheErrorAndNoSuccess() {
            ring.saveError = "disk full";
            open();
            mouseClick(find("exportLogsButton"));
            tryCompare(page, "lastError", "disk full", root.patience);
            verify(!page.shownDialog);
        }

        function test_largePayloadsWithControlBytes() {
            var big = "";
            var chunk = "\u0001\u0007\u001b[0m\u0000\u007f<tag>&";
            while (big.length < 200 * 1024) big += chunk + "x".repeat(50);
            ring.append("error", big);
            ring.append("info", "after");
            open();
            compare(page.viewModel.count, 2);
            waitForRendering(page.list);
            var row = page.list.itemAtIndex(1);
            verify(row.payload.length >= 200 * 1024);
            verify(row.payload.indexOf("\u0000") < 0);
            verify(row.height > 100);
        }
    }
}
