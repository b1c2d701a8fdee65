import QtQuick
import QtTest
import ZelkVarnel.L10n

Item {
    id: root
    property int hours: 5

    Text { id: cancelText; text: AppLocalizations.cancel }
    Text { id: hoursText; text: AppLocalizations.hoursCount(root.hours) }

    TestCase {
        name: "BoundTexts"

        function test_texts_follow_a_language_switch() {
            compare(cancelText.text, "Cancel")
            compare(hoursText.text, "5 hours")
            l10nTest.load("ru")
            compare(cancelText.text, "Отмена")
            compare(hoursText.text, "5 часов")
            root.hours = 1
            compare(hoursText.text, "1 час")
            l10nTest.load("en")
            compare(cancelText.text, "Cancel")
            compare(hoursText.text, "1 hour")
        }
    }
}
