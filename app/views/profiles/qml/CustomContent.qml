import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/views/common"
import "qrc:/widgets/theme/scopes.js" as Scopes

// The custom override of one profile: its proxy groups and rules with their counts ("-1" until
// known), and the quick fill while the document has groups or rules the custom override lacks.
Item {
    id: root
    objectName: "customContent"
    property string profileId: ""
    readonly property alias model: vm
    signal openGroups()
    signal openRules()

    CustomOverwriteModel { id: vm; profileId: root.profileId }

    component Entry: Superellipse {
        id: entry
        property string title: ""
        property int count: -1
        signal tapped()
        width: parent.width
        height: 60
        radius: 16
        color: AppTheme.surfaceLevel("card", AppTheme.revision)
        MouseArea { anchors.fill: parent; onClicked: entry.tapped() }
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: entry.title
            font.pixelSize: 16
            color: AppTheme.colors.onSurface
        }
        Superellipse {
            objectName: "countBadge"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(44, badgeText.implicitWidth + 16)
            height: 28
            radius: 14
            color: AppTheme.colors.secondaryContainer
            Text {
                id: badgeText
                objectName: "countText"
                anchors.centerIn: parent
                text: String(entry.count)
                font.pixelSize: 14
                color: AppTheme.colors.onSecondaryContainer
            }
        }
    }

    Column {
        id: entries
        x: 16
        width: parent.width - 32
        spacing: 8
        Text {
            text: AppLocalizations.custom
            font.pixelSize: AppTheme.textStyle("titleSmall").pixelSize
            font.weight: 600
            color: AppTheme.colors.primary
        }
        Entry {
            objectName: "proxyGroupEntry"
            title: AppLocalizations.proxyGroup
            count: vm.groupCount
            onTapped: root.openGroups()
        }
        Entry {
            objectName: "ruleEntry"
            title: AppLocalizations.rule
            count: vm.ruleCount
            onTapped: root.openRules()
        }
    }
    Superellipse {
        objectName: "quickFillBanner"
        visible: vm.showQuickFill
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16 + Scopes.bottomInsetOf(root)
        x: 16
        width: parent.width - 32
        height: 64
        radius: 16
        color: AppTheme.colors.primaryContainer
        Text {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: fill.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            wrapMode: Text.Wrap
            text: AppLocalizations.configDataDetected
            font.pixelSize: 15
            color: AppTheme.colors.onPrimaryContainer
        }
        TextPill {
            id: fill
            filled: true
            objectName: "quickFillButton"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: AppLocalizations.quickFill
            onClicked: vm.quickFill()
        }
    }
}
