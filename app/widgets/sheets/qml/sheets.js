.pragma library
.import "qrc:/widgets/theme/scopes.js" as Scopes

// The showing functions: a sheet whose form follows the window layout (read once, as it opens)
// from the nearest SheetHost. `onResult` receives the value the sheet or page is closed with
// (undefined when dismissed). Each answers the sheet or page it opened.

function hostOf(context) {
    if (!context) return null;
    return context.scopeKind === "SheetHost" ? context : Scopes.find(context, "SheetHost");
}

// An object made outside the caller's own context (this library has none), so that it outlives
// the item that made it.
function createDetached(url, parent, properties) {
    var component = Qt.createComponent(url);
    var object = component.createObject(parent, properties);
    if (!object) console.warn("sheets:", component.errorString());
    return object;
}

function openPopup(url, context, properties, onResult) {
    var component = Qt.createComponent(url);
    var sheet = component.createObject(context, properties);
    if (!sheet) {
        console.warn("sheet:", component.errorString());
        return null;
    }
    sheet.finished.connect(function(result) {
        if (onResult) onResult(result);
        sheet.destroy();
    });
    sheet.open();
    return sheet;
}

// `_showSideSheet`: a side sheet at most `maxWidth` wide (360 without one).
function showSideSheet(context, component, maxWidth, backgroundColor, properties, onResult) {
    var p = { content: component, contentProperties: properties || {} };
    if (typeof maxWidth === "number" && isFinite(maxWidth) && maxWidth >= 0) p.maxWidth = maxWidth;
    if (backgroundColor !== undefined && backgroundColor !== null) p.backgroundColor = backgroundColor;
    return openPopup("qrc:/widgets/sheets/ModalSideSheet.qml", context, p, onResult);
}

// `showSheet`: props {maxWidth, isScrollControlled, backgroundColor, properties}.
function showSheet(context, component, props, onResult) {
    props = props || {};
    var host = hostOf(context);
    if (host && host.mobile) {
        var p = { content: component, contentProperties: props.properties || {},
                  isScrollControlled: !!props.isScrollControlled };
        if (props.backgroundColor !== undefined && props.backgroundColor !== null) p.backgroundColor = props.backgroundColor;
        return openPopup("qrc:/widgets/sheets/BottomSheet.qml", context, p, onResult);
    }
    return showSideSheet(context, component, props.maxWidth, props.backgroundColor, props.properties, onResult);
}

// `showExtend`: props {maxWidth, forcePage, properties}. A page in the narrow layout or with
// `forcePage`, a side sheet otherwise; never a bottom sheet.
function showExtend(context, component, props, onResult) {
    props = props || {};
    var host = hostOf(context);
    if (host && (host.mobile || props.forcePage)) {
        var pageComponent = Qt.createComponent("qrc:/widgets/sheets/SheetPage.qml");
        var page = host.pushPage(pageComponent, { type: "page", content: component,
                                                  contentProperties: props.properties || {} });
        if (!page) return null;
        page.finished.connect(function(result) {
            host.popPage(page);
            if (onResult) onResult(result);
        });
        return page;
    }
    return showSideSheet(context, component, props.maxWidth, undefined, props.properties, onResult);
}
