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
        CommonTextField {
            id: field
            objectName: "iconField"
            width: parent.width
            hintText: AppLocalizations.iconUrl
            maxLength: 2048
            text: page.initial
            onTextChanged: vm.text = text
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
