import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Config
import "qrc:/widgets/sheets"

// Records one action's hot key: while open, every key press the app sees (before focus handling)
// makes the binding from the keys held at that moment; no key reaches the app's shortcuts, and
// no key closes it. Confirm ends with {confirmed: true}, Remove with {removed: true}; a tap
// outside ends with nothing, storing nothing.
CommonDialog {
    id: dialog
    required property HotKeySettings settings
    required property int action
    readonly property alias recorder: recorder
    title: settings.label(action)
    closePolicy: T.Popup.CloseOnPressOutside
    focus: true
    actions: [
        DialogTextButton {
            objectName: "remove"; text: AppLocalizations.remove
            focusPolicy: Qt.NoFocus
            onPressedAction: function() { dialog.pop({ removed: true }) }
        },
        DialogTextButton {
            objectName: "confirm"; text: AppLocalizations.confirm
            focusPolicy: Qt.NoFocus
            onPressedAction: function() { dialog.pop({ confirmed: true }) }
        }
    ]
    onClosed: recorder.active = false

    HotKeyRecorder {
        id: recorder
        settings: dialog.settings
        action: dialog.action
        active: true
    }

    Item {
        id: keys
        objectName: "recorderBody"
        width: dialog.bodyWidth
        height: Math.max(40, prompt.visible ? prompt.implicitHeight : flow.implicitHeight)
        focus: true
        Keys.onPressed: function(e) { e.accepted = true }
        Keys.onReleased: function(e) { e.accepted = true }
        Keys.onShortcutOverride: function(e) { e.accepted = true }
        Text {
            id: prompt
            objectName: "pressKeyboard"
            visible: !recorder.hasKey
            width: parent.width
            text: AppLocalizations.pressKeyboard
            wrapMode: Text.Wrap
            color: AppTheme.colors.onSurfaceVariant
            font.pixelSize: 14
        }
        Flow {
            id: flow
            objectName: "recordedKeys"
            visible: recorder.hasKey
            width: parent.width
            spacing: 8
            Repeater {
                model: recorder.modifierLabels
                KeyboardKeyBox { required property string modelData; label: modelData }
            }
            Text {
                visible: recorder.modifierLabels.length > 0
                height: 48
                verticalAlignment: Text.AlignVCenter
                text: "+"
                font.pixelSize: 16
                color: AppTheme.colors.onSurface
            }
            KeyboardKeyBox { objectName: "keyBox"; label: recorder.keyLabel }
        }
    }
}
