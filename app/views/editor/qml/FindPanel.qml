import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Editor
import "qrc:/views/common"

// The find bar over the editor: the input with its "Aa" and ".*" toggles, the match counter, and
// previous, next and close. One row on a wide window; counter and buttons above the input in the
// mobile view. Nothing while find mode is closed.
Item {
    id: panel
    objectName: "findPanel"
    required property CodeEditorController controller
    property bool mobile: false
    readonly property real panelHeight: (mobile ? 104 : 52) + 8
    readonly property alias input: input
    signal submitted()
    implicitHeight: controller.findOpen ? panelHeight : 0
    visible: controller.findOpen
    clip: true

    function focusInput() { input.forceActiveFocus(); input.selectAll() }

    Rectangle {
        anchors.fill: parent
        anchors.margins: 4
        radius: 12
        color: AppTheme.colors.surfaceContainerHigh
    }

    Item {
        id: field
        objectName: "findField"
        x: 12
        y: panel.mobile ? 56 : 10
        width: panel.mobile ? panel.width - 24 : Math.min(360, panel.width - buttons.width - counter.width - 48)
        height: 40
        Rectangle {
            anchors.fill: parent
            radius: 8
            color: AppTheme.colors.surfaceContainerHighest
            border.width: input.activeFocus ? 2 : 1
            border.color: input.activeFocus ? AppTheme.colors.primary : AppTheme.colors.outlineVariant
        }
        TextInput {
            id: input
            objectName: "findInput"
            anchors.left: parent.left
            anchors.leftMargin: 10
            anchors.right: toggles.left
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            clip: true
            maximumLength: 256
            font.pixelSize: AppTheme.textStyle("bodyMedium").pixelSize
            color: AppTheme.colors.onSurface
            text: panel.controller.findQuery
            onTextEdited: panel.controller.findQuery = text
            onAccepted: {
                if (panel.controller.matchCount > 0) panel.controller.nextMatch();
                panel.submitted();
                input.forceActiveFocus();
            }
            Keys.onEscapePressed: panel.controller.closeFind()
            Text {
                visible: input.text.length === 0
                text: AppLocalizations.search
                font: input.font
                color: AppTheme.colors.onSurfaceVariant
            }
        }
        Row {
            id: toggles
            anchors.right: parent.right
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Repeater {
                model: [{ label: "Aa", name: "caseToggle", key: "caseSensitive" },
                        { label: ".*", name: "regexToggle", key: "regex" }]
                delegate: Rectangle {
                    required property var modelData
                    readonly property bool on: panel.controller[modelData.key]
                    objectName: modelData.name
                    width: 28
                    height: 28
                    radius: 6
                    color: on ? AppTheme.colors.primary : "transparent"
                    border.width: on ? 0 : 1
                    border.color: AppTheme.colors.outlineVariant
                    Text {
                        anchors.centerIn: parent
                        text: modelData.label
                        font.pixelSize: 13
                        font.weight: 600
                        color: parent.on ? AppTheme.colors.onPrimary : AppTheme.colors.onSurfaceVariant
                    }
                    TapHandler {
                        onTapped: panel.controller[modelData.key] = !panel.controller[modelData.key]
                    }
                }
            }
        }
    }

    Text {
        id: counter
        objectName: "matchCounter"
        anchors.verticalCenter: panel.mobile ? buttons.verticalCenter : field.verticalCenter
        x: panel.mobile ? 16 : field.x + field.width + 12
        text: panel.controller.findError.length > 0 ? panel.controller.findError
            : panel.controller.counterText(AppLocalizations.none)
        color: panel.controller.findError.length > 0 ? AppTheme.colors.error : AppTheme.colors.onSurfaceVariant
        font.pixelSize: 13
        elide: Text.ElideRight
        width: Math.min(implicitWidth, panel.mobile ? panel.width - buttons.width - 40 : 200)
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 10
        y: panel.mobile ? 10 : 12
        spacing: 2
        ViewIconButton {
            objectName: "previousMatch"
            iconName: "expand_less"
            tooltip: AppLocalizations.previousMatch
            enabled: panel.controller.matchCount > 0
            onClicked: panel.controller.previousMatch()
        }
        ViewIconButton {
            objectName: "nextMatch"
            iconName: "expand_more"
            tooltip: AppLocalizations.nextMatch
            enabled: panel.controller.matchCount > 0
            onClicked: panel.controller.nextMatch()
        }
        ViewIconButton {
            objectName: "closeFind"
            iconName: "close"
            tooltip: AppLocalizations.close
            onClicked: panel.controller.closeFind()
        }
    }
}
