import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import ZelkVarnel.Profiles
import "qrc:/widgets"
import "qrc:/widgets/sheets"
import "qrc:/features/overwrite"

// The icon page of a proxy group's sheet: the icon's source as typed, and the sources used before
// that contain it. Back hands the field's text to `done`; a record hands its source at once.
Item {
    id: page
    objectName: "iconEditView"
    property var sheet: null
    property string initial: ""
    property var done: null
    property bool answered: false
    readonly property string title: AppLocalizations.icon
    readonly property alias model: vm
    function answer(text) {
        if (answered) return;
        answered = true;
        if (done) done(text);
    }
    function leaving() { answer(vm.text) }
    function choose(url) {
        vm.text = url;
        answer(url);
        if (sheet) sheet.pop();
    }

    IconEditModel { id: vm }
    Component.onCompleted: vm.start(initial)

    Column {
        id: top
        x: 16
        width: parent.width - 32
        spacing: 12
        Row {
            width: parent.width
            spacing: preview.width > 0 ? 12 : 0
            // The picture at a web address, opening to a square beside the field.
            Superellipse {
                id: preview
                objectName: "iconPreview"
                readonly property real side: AppTheme.textStyle("bodyLarge").lineHeight + 28
                width: vm.previewFile.length > 0 ? side : 0
                height: side
                radius: 12
                clip: true
                visible: width > 0
                color: AppTheme.surfaceLevel("card", AppTheme.revision)
                Behavior on width { NumberAnimation { duration: AppTheme.motionDuration(360) } }
                Image {
                    anchors.fill: parent
                    anchors.margins: 8
                    source: vm.previewFile
                    sourceSize.width: 128
                    sourceSize.height: 128
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                    opacity: preview.width >= preview.side ? 1 : 0
                    scale: 0.5 + 0.5 * opacity
                    Behavior on opacity { NumberAnimation { duration: AppTheme.motionDuration(240) } }
                }
            }
            CommonTextField {
                id: field
                objectName: "iconField"
                width: parent.width - preview.width - parent.spacing
                hintText: AppLocalizations.iconUrl
                maxLength: 2048
                text: page.initial
                onTextChanged: vm.text = text
            }
        }
        Text {
            visible: vm.records.length > 0
            text: AppLocalizations.iconRecords
            font.pixelSize: AppTheme.textStyle("titleSmall").pixelSize
            font.weight: 600
            color: AppTheme.colors.primary
        }
    }
    Text {
        objectName: "noRecords"
        visible: vm.records.length === 0
        anchors.centerIn: parent
        text: AppLocalizations.noRecords
        font.pixelSize: 16
        color: AppTheme.colors.onSurfaceVariant
    }
    ListView {
        anchors.fill: parent
        anchors.topMargin: top.height + 8
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        clip: true
        model: vm.records
        delegate: OverwriteFormRow {
            required property string modelData
            required property int index
            objectName: "iconRecord_" + index
            width: ListView.view.width
            position: ListView.view.count === 1 ? "startAndEnd" : index === 0 ? "start" : index === ListView.view.count - 1 ? "end" : "middle"
            title: modelData
            onPressed: page.choose(modelData)
        }
    }
}
