import QtQuick

// A page of the navigator with its stack of local history entries (temporary back layers). A back
// request removes the newest layer first; with none left the page itself is popped
// (`popRequested`), unless a CommonPopScope holds the request.
Item {
    id: route
    readonly property string scopeKind: "PageRoute"
    property var localHistory: []
    property Item popScope: null
    // The navigator can go back from this page: the app bars below show their own back button.
    property bool canGoBack: false
    signal popRequested(var result)

    function addLocalHistoryEntry(entry) {
        localHistory = localHistory.concat([entry]);
    }
    function removeLocalHistoryEntry(entry) {
        var i = localHistory.indexOf(entry);
        if (i < 0) return;
        var list = localHistory.slice();
        list.splice(i, 1);
        localHistory = list;
        if (entry.onRemove) entry.onRemove();
    }
    // A back request (system back, an app bar's back arrow, a pop-if-possible call). True when
    // something was popped.
    function maybePop(result) {
        if (popScope && !popScope.canPop) {
            popScope.popBlocked(result);
            return false;
        }
        if (localHistory.length > 0) {
            removeLocalHistoryEntry(localHistory[localHistory.length - 1]);
            return true;
        }
        popRequested(result);
        return true;
    }
}
