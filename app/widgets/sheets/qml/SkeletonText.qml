import QtQuick
import ZelkVarnel.Theme

// A skeleton pill one line of a text high: the style's font size (14 without one) under the text
// scale.
SkeletonPill {
    property real textWidth: 0
    // The pixel size of the text it stands for; 0 for none.
    property real fontSize: 0
    property real textScale: AppTheme.textScale
    pillWidth: textWidth
    pillHeight: (fontSize > 0 ? fontSize : 14) * (textScale > 0 ? textScale : 1)
}
