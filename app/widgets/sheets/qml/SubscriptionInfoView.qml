import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Sheets

// A subscription's usage in one line (used / total, and the expiry while it fits beside) over a
// thin bar; nothing at all without a total.
Item {
    id: view
    // {upload, download, total, expire}.
    property var info: ({})
    readonly property bool shown: Number(info.total) > 0
    readonly property string usageText: SubscriptionUsage.trafficText(SubscriptionUsage.used(info)) + " / "
                                        + SubscriptionUsage.trafficText(Number(info.total))
    readonly property string expireText: {
        var t = SubscriptionUsage.expireText(Number(info.expire));
        return t.length > 0 ? t : AppLocalizations.infiniteTime;
    }
    readonly property bool showsExpiry: shown && usageMetrics.advanceWidth + 12 + expireMetrics.advanceWidth <= width
    readonly property real progress: SubscriptionUsage.progress(info)
    readonly property var usageStyle: AppTheme.textStyle("bodyMedium")
    readonly property var expireStyle: AppTheme.textStyle("bodySmall")
    visible: shown
    implicitWidth: shown ? usageMetrics.advanceWidth + 12 + expireMetrics.advanceWidth : 0
    implicitHeight: shown ? line.height + 4 + 4 : 0

    TextMetrics { id: usageMetrics; text: view.usageText; font.pixelSize: view.usageStyle.pixelSize; font.weight: Font.Medium }
    TextMetrics { id: expireMetrics; text: view.expireText; font.pixelSize: view.expireStyle.pixelSize }

    Item {
        id: line
        width: parent.width
        height: Math.max(usage.implicitHeight, expiry.implicitHeight)
        Text {
            id: usage
            objectName: "usageText"
            width: parent.width - (expiry.visible ? expiry.width + 12 : 0)
            text: view.usageText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: view.usageStyle.pixelSize
            font.weight: Font.Medium
            color: AppTheme.colors.onSurfaceVariant
        }
        Text {
            id: expiry
            objectName: "expireText"
            visible: view.showsExpiry
            anchors.right: parent.right
            anchors.baseline: usage.baseline
            width: Math.min(implicitWidth, parent.width)
            text: view.expireText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: view.expireStyle.pixelSize
            color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.8)
        }
    }
    Rectangle {
        objectName: "track"
        y: line.height + 4
        width: parent.width
        height: 4
        radius: 2
        color: AppTheme.withAlpha(AppTheme.colors.primary, 0.15)
        Rectangle {
            objectName: "bar"
            width: parent.width * view.progress
            height: parent.height
            radius: 2
            color: AppTheme.colors.primary
        }
    }
}
