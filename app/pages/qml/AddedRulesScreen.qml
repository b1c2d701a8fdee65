import QtQuick
import "qrc:/views/rules"

// The added rules screen over the app's rules, as the advanced configuration opens it.
AddedRulesView {
    store: zvRuleStore
}
