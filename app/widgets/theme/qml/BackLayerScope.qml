import QtQuick
import "scopes.js" as Scopes

// One temporary back layer on the enclosing route while shown and while its page is active: the
// next back request removes it and emits `exit` instead of leaving the page. The page turning
// inactive emits `exit` too; disposal removes the layer silently.
Item {
    id: root
    signal exit()

    readonly property Item currentRoute: Scopes.find(root, "PageRoute")
    readonly property bool currentActive: Scopes.isActiveOf(root)
    property Item route: null
    property var entry: null
    property bool detaching: false
    property bool active: true
    property int generation: 0
    property var _life: ({ mounted: true })
    property bool _inserted: false

    onCurrentRouteChanged: if (_inserted) _dependenciesChanged()
    onCurrentActiveChanged: if (_inserted) _dependenciesChanged()
    Component.onCompleted: {
        _inserted = true;
        _dependenciesChanged();
    }
    Component.onDestruction: {
        _life.mounted = false;
        ++generation;
        _detach();
        route = null;
    }

    function _detach() {
        if (!entry) return;
        var e = entry;
        entry = null;
        detaching = true;
        if (route) route.removeLocalHistoryEntry(e);
        detaching = false;
    }

    function _dependenciesChanged() {
        var r = currentRoute, a = currentActive;
        if (r === route && a === active) return;
        _detach();
        route = r;
        active = a;
        var g = ++generation;
        var life = _life;
        Qt.callLater(function() {
            if (!life.mounted || g !== root.generation) return;
            if (root.active && root.route) {
                var e = { onRemove: function() { root._removed(e); } };
                root.entry = e;
                root.route.addLocalHistoryEntry(e);
            } else if (!root.active) {
                root.exit();
            }
        });
    }

    function _removed(e) {
        if (entry === e) entry = null;
        if (!detaching && _life.mounted) exit();
    }
}
