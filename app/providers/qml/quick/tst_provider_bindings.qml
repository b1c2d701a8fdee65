import QtQuick
import QtTest

TestCase {
    name: "ProviderBindings"

    Text {
        id: status
        text: providers.state("coreStatusProvider").value
    }
    Text {
        id: profileId
        text: providers.state("profileProvider", "9007199254740993").value.id
    }
    Text {
        id: profileLabel
        text: providers.state("profileProvider", "9007199254740993").value.label
    }

    function test_textFollowsProviders() {
        compare(status.text, "connecting")
        driver.setCoreStatus("connected")
        compare(status.text, "connected")
        compare(profileId.text, "9007199254740993")
        compare(profileLabel.text, "big")
        driver.renameProfile("renamed")
        tryCompare(profileLabel, "text", "renamed")
        compare(profileId.text, "9007199254740993")
    }
}
