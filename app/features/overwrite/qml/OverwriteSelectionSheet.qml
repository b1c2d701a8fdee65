import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets/sheets"

// Picks one value out of titled sections: `sections` is [{title, items: [{value, label,
// subtitle}]}]; the row of `current` is marked and scrolled into view when the sheet opens.
// A tap on a row ends with its value, a tap outside or Escape with nothing (`finished`, as the
// dialogs of showCommonDialog). With no value at all it shows `emptyText` when given.
T.Popup {
    id: sheet
    objectName: "overwriteSelectionSheet"
    property string title: ""
    property var sections: []
    property var current: undefined
    property string emptyText: ""
    property real heightFactor: 0.7
    property var popped: undefined
    readonly property real viewWidth: parent ? parent.width : 0
    readonly property real viewHeight: parent ? parent.height : 0
    readonly property var flat: {
        var out = [];
        for (var s = 0; s < sections.length; ++s) {
            var items = sections[s].items || [];
            for (var i = 0; i < items.length; ++i) out.push(items[i].value);
        }
        return out;
    }
    readonly property int targetIndex: flat.indexOf(current)
    // The list's entries: a header per titled section with values, then its rows.
    readonly property var entries: {
        var out = [];
        for (var s = 0; s < sections.length; ++s) {
            var items = sections[s].items || [];
            if (items.length === 0) continue;
            if ((sections[s].title || "").length > 0) out.push({ header: true, title: sections[s].title });
            for (var i = 0; i < items.length; ++i)
                out.push({ header: false, value: items[i].value, label: items[i].label, subtitle: items[i].subtitle || "",
                           position: positionOf(i, items.length) });
        }
        return out;
    }
    readonly property alias list: flick
    signal finished(var result)

    function pop(value) {
        popped = value;
        close();
    }
    function positionOf(i, n) {
        return n === 1 ? "startAndEnd" : i === n - 1 ? "end" : i === 0 ? "start" : "middle";
    }
    // The marked row fully in view: centred unless it already is.
    function reveal() {
        if (targetIndex <= 0) return;
        for (var i = 0; i < entries.length; ++i) {
            if (!entries[i].header && entries[i].value === current) {
                var row = flick.itemAtIndex(i);
                if (row && row.y >= flick.contentY && row.y + row.height <= flick.contentY + flick.height) return;
                flick.positionViewAtIndex(i, ListView.Center);
                return;
            }
        }
    }

    parent: T.Overlay.overlay
    modal: true
    dim: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    width: Math.min(viewWidth, 640)
    height: Math.round(viewHeight * heightFactor)
    x: Math.round((viewWidth - width) / 2)
    y: viewHeight - height
    padding: 0
    onOpened: {
        popped = undefined;
        Qt.callLater(reveal);
    }
    onClosed: finished(popped)

    T.Overlay.modal: Rectangle { color: AppTheme.withAlpha("black", 0.32) }
    background: Superellipse {
        color: AppTheme.colors.surfaceContainerLow
        topLeftRadius: 28
        topRightRadius: 28
    }
    contentItem: Item {
        Text {
            id: header
            objectName: "selectionTitle"
            x: 24
            y: 20
            width: parent.width - 48
            text: sheet.title
            elide: Text.ElideRight
            font.pixelSize: AppTheme.textStyle("titleLarge").pixelSize
            color: AppTheme.colors.onSurface
        }
        Text {
            objectName: "selectionEmpty"
            visible: sheet.flat.length === 0 && sheet.emptyText.length > 0
            anchors.centerIn: parent
            text: sheet.emptyText
            color: AppTheme.colors.onSurfaceVariant
            font.pixelSize: 16
        }
        ListView {
            id: flick
            objectName: "selectionList"
            visible: !(sheet.flat.length === 0 && sheet.emptyText.length > 0)
            anchors.fill: parent
            anchors.topMargin: 64
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: sheet.entries
            footer: Item { width: 1; height: 24 }
            delegate: Loader {
                required property var modelData
                required property int index
                width: ListView.view.width
                sourceComponent: modelData.header ? headerRow : choiceRow
                Component {
                    id: headerRow
                    Item {
                        height: 36
                        Text {
                            anchors.bottom: parent.bottom
                            anchors.bottomMargin: 6
                            x: 8
                            text: modelData.title
                            font.pixelSize: AppTheme.textStyle("titleSmall").pixelSize
                            font.weight: 600
                            color: AppTheme.colors.primary
                        }
                    }
                }
                Component {
                    id: choiceRow
                    ItemPositionRow {
                        objectName: "choice_" + modelData.label
                        position: modelData.position
                        label: modelData.label
                        subtitle: modelData.subtitle || ""
                        chosen: modelData.value === sheet.current
                        onTapped: sheet.pop(modelData.value)
                    }
                }
            }
        }
    }

    component ItemPositionRow: Superellipse {
        id: row
        property string position: "middle"
        property string label: ""
        property string subtitle: ""
        property bool chosen: false
        signal tapped()
        readonly property bool roundTop: position === "start" || position === "startAndEnd"
        readonly property bool roundBottom: position === "end" || position === "startAndEnd"
        implicitHeight: Math.max(52, texts.implicitHeight + 20)
        topLeftRadius: roundTop ? 16 : 0
        topRightRadius: roundTop ? 16 : 0
        bottomLeftRadius: roundBottom ? 16 : 0
        bottomRightRadius: roundBottom ? 16 : 0
        color: chosen ? AppTheme.colors.secondaryContainer : AppTheme.colors.surfaceContainer
        MouseArea { anchors.fill: parent; onClicked: row.tapped() }
        Column {
            id: texts
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: mark.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: row.label
                elide: Text.ElideRight
                font.pixelSize: 16
                color: AppTheme.colors.onSurface
            }
            Text {
                visible: row.subtitle.length > 0
                width: parent.width
                text: row.subtitle
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                font.pixelSize: 14
                color: AppTheme.colors.onSurfaceVariant
            }
        }
        Text {
            id: mark
            objectName: "checkMark"
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            visible: row.chosen
            text: "\u2713"
            font.pixelSize: 18
            color: AppTheme.colors.primary
        }
        Rectangle {
            visible: !row.roundBottom
            anchors.bottom: parent.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            height: 1
            color: AppTheme.colors.outlineVariant
        }
    }
}
