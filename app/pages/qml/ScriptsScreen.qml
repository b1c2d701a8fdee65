import QtQuick
import "qrc:/views/scripts"

// The scripts screen over the app's scripts, as the advanced configuration opens it.
ScriptsView {
    store: zvScriptStore
}
