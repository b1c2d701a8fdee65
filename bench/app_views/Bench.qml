import QtQuick
import QtQuick.Controls.Basic as Basic
import ZelkVarnel.Theme
import "qrc:/widgets/theme"
import "qrc:/views/logs"
import "qrc:/views/editor"

// One scene, chosen by `benchScene`: the logs page over `benchLogs` or the window without it
// ("closed"), the code editor or a plain TextArea over `benchText`.
Item {
    id: root
    PageRoute {
        anchors.fill: parent
        Loader {
            anchors.fill: parent
            sourceComponent: benchScene === "logs" ? logs : benchScene === "editor" ? editor
                           : benchScene === "unhighlighted" ? unhighlighted
                           : benchScene === "textarea" ? textarea : closed
        }
    }
    Component { id: logs; LogsView { source: benchLogs } }
    Component { id: closed; Rectangle { color: AppTheme.colors.surface } }
    Component {
        id: editor
        EditorPage {
            title: "config.yaml"
            languages: ["yaml"]
            onSave: function() {}
            content: benchText
            Component.onCompleted: textEdit.forceActiveFocus()
        }
    }
    // The editor without a language: no highlighter, no folds.
    Component {
        id: unhighlighted
        EditorPage {
            title: "config.yaml"
            onSave: function() {}
            content: benchText
            Component.onCompleted: textEdit.forceActiveFocus()
        }
    }
    Component {
        id: textarea
        Basic.ScrollView {
            Basic.TextArea {
                objectName: "textEdit"
                text: benchText
                font.family: "monospace"
                Component.onCompleted: forceActiveFocus()
            }
        }
    }
}
