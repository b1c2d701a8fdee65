import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.Sheets

// What a screen shows for an empty list: its picture on a tinted shape, a label, and optionally a
// description and an action, entering one after another (0, 60, 120 ms, the action at 240 ms, or
// 360 ms after a description). Placed a quarter of the way from the centre toward the top.
Item {
    id: status
    property string label: ""
    property string description: ""
    property Component action: null
    // "data", "logs", "proxies", "profile", "scripts", "rules", "connections", "requests", "wifi",
    // "apps", "history" or "permission".
    property string illustration: "data"
    readonly property var pictures: ({
        data: ["data", "square", "secondaryContainer"],
        logs: ["log", "softBurst", "primaryContainer"],
        proxies: ["proxy", "cookie12", "tertiaryContainer"],
        profile: ["profile", "arch", "primaryContainer"],
        scripts: ["script", "cookie6", "secondaryContainer"],
        rules: ["rule", "flower", "tertiaryContainer"],
        connections: ["connection", "puffyDiamond", "secondaryContainer"],
        requests: ["request", "arrow", "primaryContainer"],
        wifi: ["wifi", "clamShell", "tertiaryContainer"],
        apps: ["apps", "cookie9", "secondaryContainer"],
        history: ["history", "softBoom", "primaryContainer"],
        permission: ["permission", "circle", "tertiaryContainer"]
    })
    readonly property var picture: pictures[illustration] || pictures.data
    // A missing container colour falls back to its base colour.
    function roleColor(role) {
        var c = AppTheme.colors[role];
        if (c !== undefined) return c;
        var base = role.replace("Container", "");
        return AppTheme.colors[base] !== undefined ? AppTheme.colors[base] : AppTheme.colors.secondaryContainer;
    }
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Column {
        id: column
        x: (status.width - width) / 2
        // Alignment (0, -0.25): a quarter of the free height above the centre.
        y: Math.max(0, (status.height - height) / 2 * 0.75)
        NullStatusEnterItem {
            objectName: "enterIllustration"
            delay: 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: 200
            height: 200
            MaterialShape {
                objectName: "illustrationShape"
                anchors.fill: parent
                shape: status.picture[1]
                color: status.roleColor(status.picture[2])
            }
            Illustration {
                objectName: "illustrationPicture"
                anchors.fill: parent
                source: ":/assets/images/empty/" + status.picture[0] + ".svg"
                primary: AppTheme.colors.primary
                outlineVariant: AppTheme.colors.outlineVariant
                secondaryContainer: AppTheme.colors.secondaryContainer
                surface: AppTheme.colors.surface
            }
        }
        Item { width: 1; height: 16 }
        NullStatusEnterItem {
            objectName: "enterLabel"
            delay: 60
            anchors.horizontalCenter: parent.horizontalCenter
            width: labelText.implicitWidth
            height: labelText.implicitHeight
            Text {
                id: labelText
                readonly property var style: AppTheme.textStyle("titleMedium")
                text: status.label
                font.pixelSize: style.pixelSize
                font.weight: Font.Bold
                color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.8)
            }
        }
        Item { visible: status.description.length > 0; width: 1; height: 8 }
        NullStatusEnterItem {
            objectName: "enterDescription"
            visible: status.description.length > 0
            delay: 120
            anchors.horizontalCenter: parent.horizontalCenter
            width: descriptionText.width
            height: descriptionText.implicitHeight
            Text {
                id: descriptionText
                readonly property var style: AppTheme.textStyle("bodyMedium")
                width: Math.min(implicitWidth, 280)
                text: status.description
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: style.pixelSize
                color: AppTheme.colors.onSurfaceVariant
            }
        }
        Item { visible: status.action !== null; width: 1; height: 24 }
        NullStatusEnterItem {
            objectName: "enterAction"
            visible: status.action !== null
            delay: status.description.length > 0 ? 360 : 240
            anchors.horizontalCenter: parent.horizontalCenter
            width: actionLoader.implicitWidth
            height: actionLoader.implicitHeight
            Loader { id: actionLoader; sourceComponent: status.action }
        }
    }
}
