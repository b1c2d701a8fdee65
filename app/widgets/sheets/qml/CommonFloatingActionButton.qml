import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets/theme/scopes.js" as Scopes

// The extended floating button whose label folds away while the scaffold says collapsed: the
// label box narrows to nothing (300 ms, emphasized decelerate) and fades to 0.4 (200 ms, standard),
// so the button keeps only its icon.
T.Button {
    id: control
    property var onPressedAction: null
    property Component iconComponent: null
    property string label: ""
    // Set by FloatingActionButtonExtendedBuilder; without one, the nearest scaffold decides.
    property bool extended: Scopes.fabExtendedOf(control)
    readonly property real labelWidth: labelBox.width

    implicitWidth: leftPadding + row.implicitWidth + rightPadding
    implicitHeight: Math.max(56, topPadding + row.implicitHeight + bottomPadding)
    padding: 16
    onClicked: if (onPressedAction) onPressedAction()

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.verticalCenter: parent.verticalCenter
            Loader {
                id: iconLoader
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: control.iconComponent
            }
            Item {
                id: labelBox
                objectName: "labelBox"
                readonly property real fullWidth: 8 + labelText.implicitWidth
                anchors.verticalCenter: parent.verticalCenter
                clip: true
                width: control.extended ? fullWidth : 0
                implicitWidth: width
                height: labelText.implicitHeight
                opacity: control.extended ? 1.0 : 0.4
                Behavior on width {
                    NumberAnimation {
                        objectName: "sizeAnimation"
                        duration: AppTheme.motionDuration(300)
                        easing.type: Easing.BezierSpline
                        easing.bezierCurve: [0.05, 0.7, 0.1, 1.0, 1, 1]
                    }
                }
                Behavior on opacity {
                    NumberAnimation {
                        duration: AppTheme.motionDuration(200)
                        easing.type: Easing.BezierSpline
                        easing.bezierCurve: [0.2, 0.0, 0.0, 1.0, 1, 1]
                    }
                }
                Text {
                    id: labelText
                    readonly property var style: AppTheme.textStyle("labelLarge")
                    x: 8
                    text: control.label
                    wrapMode: Text.NoWrap
                    color: AppTheme.colors.onPrimaryContainer
                    font.pixelSize: style.pixelSize
                    font.weight: style.weight
                    font.letterSpacing: style.letterSpacing
                }
            }
        }
    }

    background: Superellipse {
        radius: 16
        color: control.pressed ? Qt.darker(AppTheme.colors.primaryContainer, 1.08)
             : control.hovered ? Qt.darker(AppTheme.colors.primaryContainer, 1.04)
             : AppTheme.colors.primaryContainer
    }
}
