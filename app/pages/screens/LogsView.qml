// The logs page as the Activity page's segment: the app's own log ring.
import QtQuick
import "qrc:/views/logs" as Logs

Logs.LogsView {
    source: typeof zvLogSource !== "undefined" ? zvLogSource : null
}
