import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n

// The app's own title bar over the frameless window: a pan drags the window, a double click
// maximises or restores, and at the right end pin, minimise, maximise or restore, and close.
Item {
    id: caption
    objectName: "windowCaption"
    height: 32

    MouseArea {
        objectName: "captionDrag"
        anchors.fill: parent
        property point pressedAt
        property bool dragging: false
        onPressed: function(mouse) { pressedAt = Qt.point(mouse.x, mouse.y); dragging = false }
        // A pan, not a press, hands the window to the window manager, so that a double click
        // still reaches the caption.
        onPositionChanged: function(mouse) {
            if (!pressed || dragging) return;
            if (Math.abs(mouse.x - pressedAt.x) + Math.abs(mouse.y - pressedAt.y) < 4) return;
            dragging = true;
            zvCaption.startDragging();
        }
        onDoubleClicked: zvCaption.toggleMaximized()
    }

    component CaptionButton: T.AbstractButton {
        id: button
        property string tip
        property bool danger: false
        width: 46
        height: 32
        hoverEnabled: true
        readonly property color ink: danger && (hovered || pressed) ? AppTheme.colors.onError : AppTheme.colors.onSurface
        background: Rectangle {
            color: button.danger && (button.hovered || button.pressed) ? AppTheme.colors.error
                 : button.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
                 : button.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
            Rectangle {
                anchors.fill: parent
                visible: button.danger && button.pressed
                color: AppTheme.withAlpha(AppTheme.colors.onError, 0.12)
            }
        }
        T.ToolTip {
            objectName: "captionTip"
            visible: button.hovered && button.tip !== ""
            delay: 600
            y: button.height + 4
            x: button.width - width
            padding: 6
            text: button.tip
            contentItem: Text { text: button.tip; color: AppTheme.colors.onInverseSurface; font.pixelSize: 12 }
            background: Rectangle { radius: 4; color: AppTheme.colors.inverseSurface }
        }
    }

    // The caption glyphs, 10 by 10, strokes 1 wide inside the box inset by 0.5.
    component Glyph: Canvas {
        property string glyph
        property color ink
        width: 10
        height: 10
        anchors.centerIn: parent
        onGlyphChanged: requestPaint()
        onInkChanged: requestPaint()
        onPaint: {
            var g = getContext("2d");
            g.reset();
            g.strokeStyle = ink;
            g.lineWidth = 1;
            g.lineJoin = "round";
            g.lineCap = glyph === "close" ? "round" : "butt";
            g.beginPath();
            if (glyph === "minimize") {
                var y = Math.floor(height / 2) + 0.5;
                g.moveTo(0.5, y);
                g.lineTo(width - 0.5, y);
            } else if (glyph === "maximize") {
                g.roundedRect(0.5, 0.5, width - 1, height - 1, 1, 1);
            } else if (glyph === "restore") {
                g.roundedRect(0.5, 2.5, width - 3, height - 3, 1, 1);
                g.moveTo(2.5, 2.5);
                g.lineTo(2.5, 0.5);
                g.lineTo(width - 0.5, 0.5);
                g.lineTo(width - 0.5, height - 2.5);
                g.lineTo(width - 2.5, height - 2.5);
            } else if (glyph === "close") {
                g.moveTo(0.5, 0.5);
                g.lineTo(width - 0.5, height - 0.5);
                g.moveTo(width - 0.5, 0.5);
                g.lineTo(0.5, height - 0.5);
            }
            g.stroke();
        }
    }

    Row {
        objectName: "captionActions"
        anchors.right: parent.right
        height: parent.height

        // Pin: a round button in a square cell; filled while the window stays on top.
        Item {
            width: caption.height
            height: caption.height
            CaptionButton {
                id: pin
                objectName: "captionPin"
                anchors.centerIn: parent
                width: 28
                height: 28
                tip: zvCaption.isPinned ? AppLocalizations.unpinWindow : AppLocalizations.pinWindow
                background: Rectangle {
                    radius: width / 2
                    color: pin.pressed ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.12)
                         : pin.hovered ? AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08) : "transparent"
                }
                onClicked: zvCaption.togglePin()
                Canvas {
                    width: 16
                    height: 16
                    anchors.centerIn: parent
                    property bool filled: zvCaption.isPinned
                    property color ink: pin.ink
                    onFilledChanged: requestPaint()
                    onInkChanged: requestPaint()
                    onPaint: {
                        var g = getContext("2d");
                        g.reset();
                        g.strokeStyle = ink;
                        g.fillStyle = ink;
                        g.lineWidth = 1.2;
                        g.lineJoin = "round";
                        g.beginPath();
                        g.moveTo(5, 1.5); g.lineTo(11, 1.5); g.lineTo(10, 6.5);
                        g.lineTo(12.5, 9.5); g.lineTo(3.5, 9.5); g.lineTo(6, 6.5);
                        g.closePath();
                        if (filled) g.fill();
                        g.stroke();
                        g.beginPath();
                        g.moveTo(8, 9.5); g.lineTo(8, 14.5);
                        g.stroke();
                    }
                }
            }
        }
        CaptionButton {
            id: minimizeButton
            objectName: "captionMinimize"
            tip: AppLocalizations.minimize
            onClicked: zvCaption.minimize()
            Glyph { glyph: "minimize"; ink: minimizeButton.ink }
        }
        CaptionButton {
            id: maximizeButton
            objectName: "captionMaximize"
            tip: zvCaption.isFullScreen ? AppLocalizations.exitFullScreen
               : zvCaption.isMaximized ? AppLocalizations.unmaximize : AppLocalizations.maximize
            onClicked: zvCaption.toggleMaximized()
            Glyph { glyph: zvCaption.isFullScreen || zvCaption.isMaximized ? "restore" : "maximize"; ink: maximizeButton.ink }
        }
        CaptionButton {
            id: closeButton
            objectName: "captionClose"
            danger: true
            tip: AppLocalizations.close
            onClicked: zvCaption.close()
            Glyph { glyph: "close"; ink: closeButton.ink }
        }
    }
}
