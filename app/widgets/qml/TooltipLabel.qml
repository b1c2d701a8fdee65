import QtQuick

// A label cut with an ellipsis after two lines, its whole text in a tooltip when cut.
TooltipText {
    wrapMode: Text.Wrap
    maximumLineCount: 2
}
