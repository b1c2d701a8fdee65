.pragma library
// `showCommonDialog`: makes a dialog from `component` on `parent` (the window's overlay), opens
// it and hands its result (undefined when dismissed) to `onResult`; the dialog is gone afterwards.
function showCommonDialog(component, parent, properties, onResult) {
    var dialog = component.createObject(parent, properties || {});
    if (!dialog) return null;
    dialog.finished.connect(function(result) {
        if (onResult) onResult(result);
        dialog.destroy();
    });
    dialog.open();
    return dialog;
}
