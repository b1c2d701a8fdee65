import QtQuick
import QtTest

TestCase {
    name: "ProviderBindings"
    // Waits allow a minute: on a loaded machine what the view does next can take many seconds,
    // and only a wait that never ends is a failure.
    readonly property int patience: 60000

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

    Text {
        id: delay
        text: providers.state("delayProvider", ["Tokyo 1"]).value ?? "none"
    }
    Text {
        id: otherUrlDelay
        text: providers.state("delayProvider", ["Tokyo 1", "http://other/"]).value ?? "none"
    }

    Rectangle {
        id: schemeSwatch
        color: providers.state("genColorSchemeProvider", ["dark", "4284960932"]).value.primary
    }

    function test_schemeRolesAreColours() {
        verify(Qt.colorEqual(schemeSwatch.color, driver.seededPrimary("4284960932", true)))
        verify(!Qt.colorEqual(schemeSwatch.color, driver.seededPrimary("4284960932", false)))
    }

    function test_recordArgumentsNameOneStateEach() {
        compare(delay.text, "none")
        driver.setDelay("Tokyo 1", 120)
        tryCompare(delay, "text", "120", patience)
        compare(otherUrlDelay.text, "none")
        // Left-out values take their defaults, so both calls name one state.
        verify(providers.state("genColorSchemeProvider", ["dark"]) ===
               providers.state("genColorSchemeProvider", ["dark", null, false]))
        verify(providers.state("genColorSchemeProvider", ["dark"]) !==
               providers.state("genColorSchemeProvider", ["light"]))
        verify(providers.state("realTestUrlProvider") === providers.state("realTestUrlProvider", null))
        compare(providers.state("loadingProvider", "profiles").value, false)
        // What the family does not take gives no state.
        compare(providers.state("genColorSchemeProvider", ["dusk"]), null)
        compare(providers.state("delayProvider", []), null)
        compare(providers.state("delayProvider", ["a", "b", "c"]), null)
    }

    function test_textFollowsProviders() {
        compare(status.text, "connecting")
        driver.setCoreStatus("connected")
        compare(status.text, "connected")
        compare(profileId.text, "9007199254740993")
        compare(profileLabel.text, "big")
        driver.renameProfile("renamed")
        tryCompare(profileLabel, "text", "renamed", patience)
        compare(profileId.text, "9007199254740993")
    }
}
