import QtQuick
import ZelkVarnel.Theme

// A still pill holding the place of a value that is being fetched.
Rectangle {
    property real pillWidth: 0
    property real pillHeight: 0
    // A NaN or negative size draws nothing.
    width: pillWidth > 0 ? pillWidth : 0
    height: pillHeight > 0 ? pillHeight : 0
    visible: width > 0 && height > 0
    radius: Math.min(width, height) / 2
    color: AppTheme.withAlpha(AppTheme.colors.onSurface, 0.08)
}
