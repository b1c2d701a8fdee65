.pragma library
// Inherited scopes: the nearest enclosing item (the item itself excluded) that declares
// `scopeKind`. Bindings that read a property of the found scope follow its changes.

function find(item, kind) {
    var p = item ? item.parent : null;
    while (p) {
        if (p.scopeKind === kind) return p;
        p = p.parent;
    }
    return null;
}

// `isActiveOf` of PageActivityScope: true where no scope is above.
function isActiveOf(item) {
    var s = find(item, "PageActivityScope");
    return s ? s.active : true;
}

// `of` of BottomInsetScope: 0 where no scope is above.
function bottomInsetOf(item) {
    var s = find(item, "BottomInsetScope");
    return s ? s.inset : 0;
}

// `build` of FloatingActionButtonExtendedBuilder: extended where no scaffold provides it.
function fabExtendedOf(item) {
    var s = find(item, "CommonScaffoldFabExtendedProvider");
    return s ? s.extended : true;
}

// `commonScaffoldState` of the context: the nearest scaffold, or null.
function commonScaffoldOf(item) {
    var p = item ? item.parent : null;
    while (p) {
        if (p.hasOwnProperty("addKeyword") && p.hasOwnProperty("handleExitSearching")) return p;
        p = p.parent;
    }
    return null;
}

// `safeNestedPop`: a sheet that stacks its own pages closes as a whole; elsewhere the nearest
// route pops.
function safeNestedPop(item, result) {
    var sheet = find(item, "SheetProvider");
    if (sheet && sheet.popHandler) {
        sheet.popHandler(result);
        return;
    }
    var route = find(item, "PageRoute");
    if (route) route.maybePop(result);
}

// `showNotifier`: hands the notice to the nearest status manager; nothing happens without one.
function showNotifier(item, text, actionState, level) {
    var manager = find(item, "StatusManager");
    if (manager) manager.show(text, actionState === undefined ? null : actionState, level === undefined ? "info" : level);
}

// `showSnackBar`: through the nearest snack-bar host.
function showSnackBar(item, text) {
    var host = find(item, "SnackBarHost");
    if (host) host.show(text);
}
