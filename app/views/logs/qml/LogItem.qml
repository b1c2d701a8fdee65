import QtQuick
import ZelkVarnel.Theme

// One log line: the payload, selectable, in the level's colour; under it the level chip (tapping
// it adds the level as a keyword) and the time.
Item {
    id: row
    required property string payload
    required property string level
    required property string dateTime
    property var onKeyword: null
    implicitHeight: column.implicitHeight + 16

    function levelColor(l) {
        switch (l) {
        case "debug": return AppTheme.colors.onSurfaceVariant;
        case "warning": return AppTheme.colors.tertiary || AppTheme.colors.secondary;
        case "error": return AppTheme.colors.error;
        case "silent": return AppTheme.colors.outline;
        default: return AppTheme.colors.onSurface;
        }
    }

    Column {
        id: column
        x: 16
        y: 8
        width: row.width - 32
        spacing: 6
        // The rows' texts use the glyph cache: each refresh redraws the page, and in a software
        // renderer cached glyphs cost less to draw than distance-field ones.
        TextEdit {
            objectName: "logPayload"
            width: parent.width
            text: row.payload
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            renderType: TextEdit.NativeRendering
            wrapMode: TextEdit.Wrap
            color: row.levelColor(row.level)
            font.pixelSize: AppTheme.textStyle("bodyMedium").pixelSize || 14
        }
        Item {
            width: parent.width
            height: chip.height
            Rectangle {
                id: chip
                objectName: "levelChip"
                height: 24
                width: chipText.implicitWidth + 16
                radius: 8
                color: "transparent"
                border.width: 1
                border.color: AppTheme.colors.outlineVariant
                Text {
                    id: chipText
                    anchors.centerIn: parent
                    text: row.level
                    font.pixelSize: 12
                    renderType: Text.NativeRendering
                    color: AppTheme.colors.onSurfaceVariant
                }
                TapHandler { onTapped: if (row.onKeyword) row.onKeyword(row.level) }
            }
            Text {
                anchors.left: chip.right
                anchors.leftMargin: 8
                anchors.right: parent.right
                anchors.verticalCenter: chip.verticalCenter
                horizontalAlignment: Text.AlignRight
                text: row.dateTime
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 12
                renderType: Text.NativeRendering
                color: AppTheme.colors.onSurfaceVariant
            }
        }
    }
}
