import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import "qrc:/widgets"

// What the user sees when the app cannot start: the error and its stack trace, in fixed English,
// with "Copy Details" putting both on the clipboard. It reads nothing but zvInitError.
Item {
    id: screen
    objectName: "initErrorScreen"
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    readonly property color errorColor: AppTheme.colors.error
    readonly property color onErrorContainer: AppTheme.colors.onErrorContainer !== undefined
                                              ? AppTheme.colors.onErrorContainer : AppTheme.colors.onSurface

    Rectangle { anchors.fill: parent; color: AppTheme.colors.surface }

    Rectangle {
        id: titleBar
        objectName: "initErrorTitleBar"
        anchors.left: parent.left
        anchors.right: parent.right
        height: 56
        color: screen.errorColor
        Text {
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            text: "Init Failed"
            color: AppTheme.colors.onError
            font.pixelSize: 20
            font.weight: 600
        }
    }

    Flickable {
        id: scroll
        objectName: "initErrorScroll"
        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: body.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        T.ScrollBar.vertical: T.ScrollBar {
            id: bar
            policy: T.ScrollBar.AsNeeded
            contentItem: Rectangle { implicitWidth: 6; radius: 3; color: AppTheme.withAlpha(AppTheme.colors.onSurface, bar.active ? 0.4 : 0.2) }
        }

        Column {
            id: body
            x: 16
            y: 16
            width: scroll.width - 32
            spacing: 12

            Row {
                spacing: 12
                width: parent.width
                Text {
                    // A warning sign, 32 high.
                    id: warning
                    text: "\u26A0"
                    color: screen.errorColor
                    font.pixelSize: 32
                }
                Text {
                    width: parent.width - warning.width - 12
                    anchors.verticalCenter: warning.verticalCenter
                    text: "The application encountered a critical error during startup and cannot continue."
                    wrapMode: Text.Wrap
                    font.bold: true
                    font.pixelSize: 15
                    color: AppTheme.colors.onSurface
                }
            }

            Text { text: "Error Details:"; font.pixelSize: 16; font.weight: 600; color: AppTheme.colors.onSurface }
            Rectangle {
                width: parent.width
                height: errorText.implicitHeight + 24
                radius: 8
                color: AppTheme.withAlpha(AppTheme.colors.errorContainer, 0.5)
                border.color: screen.errorColor
                border.width: 1
                TextEdit {
                    id: errorText
                    objectName: "initErrorText"
                    x: 12
                    y: 12
                    width: parent.width - 24
                    text: zvInitError.error
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font.weight: 600
                    font.pixelSize: 14
                    color: screen.onErrorContainer
                }
            }

            Text { text: "Stack Trace:"; font.pixelSize: 16; font.weight: 600; color: AppTheme.colors.onSurface }
            Rectangle {
                width: parent.width
                height: stackText.implicitHeight + 24
                radius: 8
                color: AppTheme.glassDark ? "#2a2a2a" : "#eeeeee"
                TextEdit {
                    id: stackText
                    objectName: "initErrorStack"
                    x: 12
                    y: 12
                    width: parent.width - 24
                    text: zvInitError.stack
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: "monospace"
                    font.pixelSize: 12
                    color: AppTheme.colors.onSurface
                }
            }
            // Room so that the floating button never covers the trace.
            Item { width: 1; height: 80 }
        }
    }

    T.Button {
        id: copy
        objectName: "copyDetails"
        text: "Copy Details"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        height: 56
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        leftPadding: 16
        rightPadding: 20
        onClicked: {
            zvInitError.copyToClipboard();
            copied.restart();
        }
        background: Rectangle {
            radius: 16
            color: copy.pressed ? Qt.darker(AppTheme.colors.primaryContainer, 1.1) : AppTheme.colors.primaryContainer
            Rectangle {
                anchors.fill: parent
                anchors.topMargin: 2
                anchors.bottomMargin: -2
                z: -1
                radius: 16
                color: AppTheme.withAlpha("black", 0.15)
            }
        }
        contentItem: Row {
            spacing: 10
            AppIcon {
                icon: "content_copy"
                size: 22
                color: AppTheme.colors.onPrimaryContainer
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: copy.text
                anchors.verticalCenter: parent.verticalCenter
                font.pixelSize: 15
                font.weight: 600
                color: AppTheme.colors.onPrimaryContainer
            }
        }
    }

    // The transient message, for 2 s.
    Rectangle {
        id: message
        objectName: "copiedMessage"
        visible: copied.running
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: copy.top
        anchors.bottomMargin: 12
        width: messageText.implicitWidth + 32
        height: 44
        radius: 8
        color: AppTheme.colors.inverseSurface
        Text {
            id: messageText
            anchors.centerIn: parent
            text: "Error details copied to clipboard"
            color: AppTheme.colors.onInverseSurface
            font.pixelSize: 14
        }
    }
    Timer { id: copied; interval: 2000 }
}
