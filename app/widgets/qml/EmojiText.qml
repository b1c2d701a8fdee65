import QtQuick
import ZelkVarnel.Widgets

// Text whose emoji sequences are drawn with the emoji font.
Text {
    property string plainText
    textFormat: Text.StyledText
    text: Widgets.emojiRichText(plainText)
    elide: Text.ElideNone
    clip: true
}
