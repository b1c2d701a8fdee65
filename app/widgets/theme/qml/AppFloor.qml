import QtQuick
import ZelkVarnel.Theme

// The floor colour behind the app's content and behind pushed pages.
Rectangle {
    color: AppTheme.glass.floor
    antialiasing: true
}
