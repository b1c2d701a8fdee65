import QtQuick
import QtTest
import ZelkVarnel.Theme
import ZelkVarnel.Sheets
import "qrc:/widgets/sheets"

Item {
    id: root
    width: 400
    height: 400

    SubscriptionInfoView { id: compact; width: 360 }
    SubscriptionInfoDetailView { id: detail; y: 60; width: 360 }
    SkeletonText { id: skeleton; y: 380; textWidth: 80 }

    TestCase {
        name: "Usage"
        when: windowShown

        function test_headerFigures() {
            var info = SubscriptionUsage.fromHeader("upload=1024; download=512; total=107374182400; expire=0");
            compact.info = info;
            detail.info = info;
            compare(compact.usageText, "1.5KB / 100GB");
            compare(compact.expireText, "Never expires");
            verify(compact.visible);
            verify(findChild(compact, "expireText").visible);
            compare(detail.texts, ["Traffic usage", "Used traffic", "1.5KB", "Total traffic", "100GB",
                                   "Expiration time", "Never expires"]);
            // The detail texts are selectable.
            var title = findChild(detail, "detailTitle");
            verify(title.readOnly && title.selectByMouse);
        }

        function test_unitsAndEdges() {
            var cases = [[1048575, "1024KB"], [1024, "1KB"], [1000, "1000B"], [1536, "1.5KB"],
                         [-5, "0B"], [NaN, "0B"], [1024 * 1024 * 1024 * 1024 * 2048, "2048TB"]];
            for (var i = 0; i < cases.length; i++)
                compare(SubscriptionUsage.trafficText(cases[i][0]), cases[i][1], "bytes " + cases[i][0]);
            compare(SubscriptionUsage.expireText(0), "");
            // A wild expiry still reads as a date.
            compare(SubscriptionUsage.expireText(1e300).length, 10);
        }

        function test_totalZeroHidesTheLine() {
            var info = { upload: 10, download: 0, total: 0, expire: 0 };
            compact.info = info;
            detail.info = info;
            verify(!compact.visible);
            compare(compact.implicitHeight, 0);
            compare(detail.texts[4], "0B");
        }

        function test_barAndNarrowLine() {
            compact.width = 360;
            compact.info = { upload: 300, download: 300, total: 500, expire: 1700000000 };
            var bar = findChild(compact, "bar");
            compare(compact.progress, 1);
            compare(bar.width, compact.width);
            compare(compact.usageText, "600B / 500B");
            verify(findChild(compact, "expireText").visible);
            // Negative counts keep the bar empty and the texts sane.
            compact.info = { upload: -300, download: -1, total: 500, expire: 0 };
            compare(compact.progress, 0);
            compare(compact.usageText, "0B / 500B");
            compact.info = { upload: 1024 * 1024 * 700, download: 0, total: 107374182400, expire: 1700000000 };
            compact.width = 90;
            verify(!findChild(compact, "expireText").visible);
            var usage = findChild(compact, "usageText");
            verify(usage.visible);
            compare(usage.width, 90);
            verify(usage.truncated);
            compact.width = 360;
        }

        function test_skeletonTextHeight() {
            skeleton.textScale = 1.2;
            fuzzyCompare(skeleton.height, 16.8, 1e-9);
            skeleton.fontSize = 20;
            fuzzyCompare(skeleton.height, 24, 1e-9);
            skeleton.textWidth = NaN;
            compare(skeleton.width, 0);
            verify(!skeleton.visible);
            skeleton.textWidth = -3;
            compare(skeleton.width, 0);
        }
    }
}
