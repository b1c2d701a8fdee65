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
