import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Sheets
import "qrc:/widgets/theme"

// Composes a primary colour in HCT: hue and chroma sliders, eleven tone tiles and a preview of the
// scheme the colour would make. It reads `controller.value` once as it starts and writes the whole
// colour back on every change.
Item {
    id: picker
    // An object with a `value` colour.
    property QtObject controller: null
    property real hue: 0
    property real chroma: 0
    property real tone: 0
    readonly property real innerWidth: Math.max(0, width - 32)
    readonly property var toneCounts: [0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100]
    readonly property int toneColumns: Math.max(1, Math.min(11, Math.floor(innerWidth / 40)))
    readonly property real toneSide: Math.max(0, (innerWidth - (toneColumns - 1) * 8) / toneColumns)
    readonly property int previewColumns: Math.max(1, Math.min(8, Math.floor(innerWidth / 68)))
    readonly property real previewWidth: Math.max(0, (innerWidth - (previewColumns - 1) * 8) / previewColumns)
    readonly property int selectedTone: Math.round(tone)
    implicitWidth: 300
    implicitHeight: column.implicitHeight + 16

    function _initFromColor(c) {
        var h = Hct.fromColor(c);
        hue = h.hue;
        chroma = h.chroma;
        tone = h.tone;
    }
    function _toColor() { return Hct.toColor(hue, chroma, tone) }
    function _write() { if (controller) controller.value = _toColor() }
    function _onHueChanged(v) { hue = v; _write() }
    function _onChromaChanged(v) { chroma = v; _write() }
    function _onToneSelected(v) { tone = v; _write() }

    Component.onCompleted: if (controller) _initFromColor(controller.value)

    Column {
        id: column
        x: 16
        y: 8
        width: picker.innerWidth
        PaletteSlider {
            objectName: "hueSlider"
            width: parent.width
            from: 0
            to: 360
            value: picker.hue
            stops: Hct.hueStops()
            thumbColor: Hct.toColor(picker.hue, 100, 80)
            onMoved: picker._onHueChanged(value)
        }
        Item { width: 1; height: 16 }
        PaletteSlider {
            objectName: "chromaSlider"
            width: parent.width
            from: 0
            to: 10
            value: Math.max(0, Math.min(10, picker.chroma))
            stops: Hct.chromaStops(picker.hue)
            thumbColor: Hct.toColor(picker.hue, picker.chroma, 80)
            onMoved: picker._onChromaChanged(value)
        }
        Item { width: 1; height: 28 }
        Item {
            objectName: "toneGrid"
            width: parent.width
            height: Math.ceil(11 / picker.toneColumns) * (picker.toneSide + 8) - 8
            Repeater {
                model: picker.toneCounts
                delegate: Item {
                    id: tile
                    required property int modelData
                    required property int index
                    objectName: "tone" + modelData
                    readonly property bool selected: picker.selectedTone === modelData
                    x: (index % picker.toneColumns) * (picker.toneSide + 8)
                    y: Math.floor(index / picker.toneColumns) * (picker.toneSide + 8)
                    width: picker.toneSide
                    height: picker.toneSide
                    Superellipse {
                        anchors.fill: parent
                        radius: 8
                        color: Hct.toColor(picker.hue, picker.chroma, tile.modelData)
                    }
                    Text {
                        objectName: "toneLabel"
                        anchors.centerIn: parent
                        text: tile.modelData
                        font.pixelSize: 12
                        font.weight: 600
                        color: tile.modelData > 50 ? "black" : "white"
                    }
                    Rectangle {
                        objectName: "ring"
                        visible: tile.selected
                        anchors.fill: parent
                        anchors.margins: -4
                        radius: 12
                        color: "transparent"
                        border.width: 4
                        border.color: AppTheme.colors.primary
                    }
                    TapHandler { onTapped: picker._onToneSelected(tile.modelData) }
                }
            }
        }
        Item { width: 1; height: 16 }
        Text {
            width: parent.width
            topPadding: 8
            bottomPadding: 8
            text: AppLocalizations.preview
            font.pixelSize: AppTheme.textStyle("titleMedium").pixelSize
            font.weight: Font.Bold
            color: AppTheme.colors.onSurface
        }
        PrimaryColorBox {
            id: previewBox
            primaryColor: picker.controller ? picker.controller.value : "transparent"
            width: parent.width
            height: preview.height
            Item {
                id: preview
                objectName: "schemePreview"
                // Read again whenever the box's scheme is rebuilt.
                readonly property var tiles: { previewBox.scheme.colors; return Hct.previewTiles(previewBox.scheme) }
                width: parent.width
                height: Math.ceil(tiles.length / picker.previewColumns) * 52 - 8
                Repeater {
                    model: preview.tiles
                    delegate: Superellipse {
                        required property var modelData
                        required property int index
                        objectName: "previewTile"
                        x: (index % picker.previewColumns) * (picker.previewWidth + 8)
                        y: Math.floor(index / picker.previewColumns) * 52
                        width: picker.previewWidth
                        height: 44
                        radius: 8
                        color: modelData.fill
                        Text {
                            anchors.fill: parent
                            anchors.margins: 2
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            text: modelData.label
                            font.pixelSize: 9
                            color: modelData.text
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }
    }
}
