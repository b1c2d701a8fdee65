import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.Pages
import "qrc:/widgets/theme"
import "qrc:/widgets/theme/motion.js" as Motion

// The status-message overlay over its child: cards at the top right, newest on top, each
// leaving by itself once its time is up or when swiped sideways. `show` raises one message.
Item {
    id: root
    objectName: "statusManager"
    readonly property string scopeKind: "StatusManager"
    default property alias content: holder.data
    property bool narrow: false
    property real topOffset: 0
    readonly property alias model: queue

    function show(text, actionState, level) {
        queue.message(text, actionState === undefined ? null : actionState, level === undefined ? "info" : level);
    }

    StatusMessagesModel {
        id: queue
        narrow: root.narrow
        onEntriesChanged: root.sync()
    }
    // The cards keyed by message id, so a card keeps its item (and its animation) across changes.
    ListModel { id: cards }
    function sync() {
        var list = queue.entries;
        for (var i = 0; i < list.length; ++i) {
            var e = list[i];
            var row = { messageId: e.id, text: e.text, level: e.level, actionLabel: e.actionLabel,
                        swiped: e.swiped, shown: e.visible };  // swiped first: it sets the exit
            var j = i;
            while (j < cards.count && cards.get(j).messageId !== e.id) ++j;
            if (j === cards.count) {
                cards.insert(i, row);
                continue;
            }
            if (j !== i) cards.move(j, i, 1);
            var have = cards.get(i);
            for (var key in row) if (have[key] !== row[key]) cards.setProperty(i, key, row[key]);
        }
        if (cards.count > list.length) cards.remove(list.length, cards.count - list.length);
    }

    Item { id: holder; anchors.fill: parent }

    readonly property alias cardColumn: column
    // In the window's popup layer, so that the cards stay above side sheets and dialogs too.
    Column {
        id: column
        objectName: "statusCards"
        parent: T.Overlay.overlay ? T.Overlay.overlay : root
        z: 100000
        width: Math.min(500 + 16, root.width - 8)
        x: root.width - width - 4
        y: root.topOffset + 8
        Repeater {
            model: cards
            delegate: cardTransition
        }
    }

    // One card's enter and exit: 500 ms in, 400 ms out (200 ms after a swipe); the size, the
    // fade and the slide from 0.32 of its width to the right each run on part of that time.
    Component {
        id: cardTransition
        Item {
            id: slot
            objectName: "statusCard"
            required property string messageId
            required property string text
            required property string level
            required property string actionLabel
            required property bool shown
            required property bool swiped
            property real t: 0
            property bool entering: true
            readonly property real sizeT: entering ? Motion.emphasizedDecelerate(Motion.interval(t, 0, 0.8))
                : swiped ? emphasizedAccelerate(t) : emphasizedAccelerate(Motion.interval(t, 0, 0.65))
            readonly property real fadeT: entering ? Motion.standardDecelerate(Motion.interval(t, 0, 0.4))
                : standardAccelerate(Motion.interval(t, 0.5, 1))
            readonly property real slideT: entering ? Motion.emphasizedDecelerate(Motion.interval(t, 0, 0.85))
                : emphasizedAccelerate(Motion.interval(t, 0.45, 1))
            function emphasizedAccelerate(x) { return Motion.cubic(0.3, 0.0, 0.8, 0.15, x) }
            function standardAccelerate(x) { return Motion.cubic(0.3, 0.0, 1.0, 1.0, x) }

            width: column.width
            height: card.height * sizeT
            clip: true
            enabled: shown

            NumberAnimation {
                id: anim
                target: slot
                property: "t"
                onFinished: if (!slot.shown && slot.t === 0) queue.removeMessage(slot.messageId)
            }
            function play(forward) {
                anim.stop();
                entering = forward;
                anim.to = forward ? 1 : 0;
                anim.duration = AppTheme.motionDuration(forward ? 500 : (swiped ? 200 : 400)) * Math.abs(anim.to - t);
                if (anim.duration <= 0) {
                    t = anim.to;
                    if (!forward) queue.removeMessage(messageId);
                    return;
                }
                anim.start();
            }
            property bool ready: false
            onShownChanged: if (ready) play(shown)
            Component.onCompleted: {
                ready = true;
                if (shown) play(true);
                else Qt.callLater(function() { if (!slot.shown) queue.removeMessage(slot.messageId) });
            }

            Item {
                id: card
                anchors.right: parent.right
                width: Math.min(500, body.implicitWidth) + 16
                height: Math.max(54, body.implicitHeight) + 10
                opacity: slot.fadeT
                x: parent.width - width + width * 0.32 * (1 - slot.slideT) + drag.offset

                // Swiped sideways past 0.4 of its width, or flung, the card goes.
                Item {
                    id: drag
                    property real offset: 0
                    property real progress: Math.min(1, Math.abs(offset) / Math.max(1, card.width))
                    onProgressChanged: queue.setDragging(slot.messageId, progress > 0)
                    NumberAnimation { id: settle; target: drag; property: "offset"; to: 0; duration: AppTheme.motionDuration(200) }
                }
                DragHandler {
                    id: dragHandler
                    target: null
                    xAxis.enabled: true
                    yAxis.enabled: false
                    property real startOffset: 0
                    onActiveChanged: {
                        if (active) {
                            settle.stop();
                            startOffset = drag.offset;
                            return;
                        }
                        var flung = Math.abs(centroid.velocity.x) > 700;
                        if (drag.progress >= 0.4 || flung) {
                            queue.cancelMessage(slot.messageId, true);
                        } else {
                            settle.start();
                        }
                    }
                    onTranslationChanged: if (active) drag.offset = startOffset + translation.x
                }

                Rectangle {
                    // The raised card's shadow, 6 high.
                    x: 8; y: 5; width: body.width; height: body.height
                    radius: 4
                    color: AppTheme.withAlpha(AppTheme.colors.scrim, 0.18)
                }
                Rectangle {
                    id: body
                    objectName: "statusCardBody"
                    x: 8; y: 2
                    width: Math.min(500, implicitWidth)
                    height: Math.max(54, implicitHeight)
                    implicitWidth: row.implicitWidth + 32
                    implicitHeight: row.implicitHeight + 16
                    radius: 4
                    color: slot.level === "error" ? AppTheme.colors.errorContainer : AppTheme.colors.surfaceContainerHigh
                    readonly property color contentColor: slot.level === "error" ? AppTheme.colors.onErrorContainer
                                                                                           : AppTheme.colors.onSurfaceVariant
                    Row {
                        id: row
                        x: 16
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 0
                        Canvas {
                            id: icon
                            visible: slot.level !== "info"
                            width: visible ? 20 : 0
                            height: 20
                            anchors.verticalCenter: parent.verticalCenter
                            readonly property string level: slot.level
                            readonly property color tint: level === "success" ? AppTheme.colors.primary
                                : level === "warning" ? AppTheme.colors.tertiary : AppTheme.colors.onErrorContainer
                            onTintChanged: requestPaint()
                            onLevelChanged: requestPaint()
                            onPaint: {
                                var ctx = getContext("2d");
                                ctx.reset();
                                ctx.strokeStyle = tint;
                                ctx.lineWidth = 1.8;
                                ctx.lineCap = "round";
                                ctx.lineJoin = "round";
                                ctx.beginPath();
                                if (level === "warning") {
                                    ctx.moveTo(10, 2.5); ctx.lineTo(18.5, 17.5); ctx.lineTo(1.5, 17.5); ctx.closePath();
                                    ctx.moveTo(10, 8); ctx.lineTo(10, 12); ctx.moveTo(10, 14.6); ctx.lineTo(10, 14.8);
                                } else {
                                    ctx.arc(10, 10, 8.5, 0, 2 * Math.PI);
                                    if (level === "success") {
                                        ctx.moveTo(6, 10.2); ctx.lineTo(8.8, 13); ctx.lineTo(14, 7.6);
                                    } else {
                                        ctx.moveTo(10, 5.8); ctx.lineTo(10, 11); ctx.moveTo(10, 14); ctx.lineTo(10, 14.2);
                                    }
                                }
                                ctx.stroke();
                            }
                        }
                        Item { width: icon.visible ? 12 : 0; height: 1 }
                        Text {
                            id: label
                            objectName: "statusCardText"
                            anchors.verticalCenter: parent.verticalCenter
                            readonly property var style: AppTheme.textStyle("labelLarge")
                            text: slot.text
                            textFormat: Text.PlainText
                            color: body.contentColor
                            font.pixelSize: style.pixelSize
                            font.weight: style.weight !== undefined ? style.weight : Font.Medium
                            wrapMode: Text.Wrap
                            maximumLineCount: 3
                            elide: Text.ElideRight
                            width: Math.min(implicitWidth, 500 - 32 - (icon.visible ? 32 : 0) - (button.visible ? button.width + 16 : 0))
                        }
                        Item { width: button.visible ? 16 : 0; height: 1 }
                        T.Button {
                            id: button
                            objectName: "statusCardAction"
                            visible: slot.actionLabel !== ""
                            anchors.verticalCenter: parent.verticalCenter
                            text: slot.actionLabel
                            implicitHeight: 32
                            implicitWidth: visible ? buttonText.implicitWidth + 24 : 0
                            background: Rectangle { radius: 16; color: AppTheme.colors.secondaryContainer }
                            contentItem: Text {
                                id: buttonText
                                text: button.text
                                color: AppTheme.colors.onSecondaryContainer
                                font.pixelSize: 14
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                            }
                            onClicked: queue.runAction(slot.messageId)
                        }
                    }
                }
            }
        }
    }
}
