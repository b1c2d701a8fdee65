import QtQuick
import QtQuick.Templates as T
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets" as Kit
import "scopes.js" as Scopes

// The page frame: an app bar of height 72 with the title, a glass group of actions and an
// optional search mode, a progress bar while loading, search keyword chips above the body and an
// optional floating button that collapses while the user scrolls down. The body is the default
// content.
Item {
    id: root
    property string title: ""
    property list<Item> actions
    property bool isLoading: false
    // {onSearch: function(text), autoAddSearch: bool, query: text or undefined}
    property var searchState: null
    property Item floatingActionButton: null
    property bool centerTitle: false
    property color backgroundColor: "transparent"
    // The body's scrollable, whose user scrolling folds the floating button.
    property Flickable scrollTarget: null
    signal keywordsUpdated(var keywords)
    default property alias content: bodyHolder.data

    property var _appBarSearchState: searchState
    property var keywords: []
    property bool loading: isLoading
    property bool fabExtended: true
    readonly property bool searching: _appBarSearchState !== null && _appBarSearchState !== undefined
                                      && _appBarSearchState.query !== undefined && _appBarSearchState.query !== null
    readonly property real outerInset: Scopes.bottomInsetOf(root)
    readonly property real bodyBottomInset: bodyScope.inset
    readonly property Item route: Scopes.find(root, "PageRoute")
    readonly property Item titleSlot: Scopes.find(root, "ScaffoldTitleSlot")
    property alias searchField: searchInput
    readonly property bool _showSearchButton: !searching && _appBarSearchState !== null
                                              && _appBarSearchState !== undefined && _appBarSearchState.autoAddSearch === true
    property bool _silent: false
    property var _lastSearchState: searchState

    onIsLoadingChanged: loading = isLoading
    onSearchStateChanged: {
        if (!_sameSearchState(searchState, _lastSearchState)) _appBarSearchState = searchState;
        _lastSearchState = searchState;
    }
    onKeywordsChanged: Qt.callLater(function() { root.keywordsUpdated(root.keywords) })

    function _sameSearchState(a, b) {
        if (!a || !b) return a === b;
        return a.onSearch === b.onSearch && a.autoAddSearch === b.autoAddSearch && a.query === b.query;
    }
    function _copySearchState(query) {
        var s = _appBarSearchState;
        var copy = { onSearch: s.onSearch, autoAddSearch: s.autoAddSearch };
        if (query !== undefined) copy.query = query;
        return copy;
    }
    function _search(text) {
        if (_appBarSearchState && _appBarSearchState.onSearch) _appBarSearchState.onSearch(text);
    }
    function _clearField() {
        _silent = true;
        searchInput.text = "";
        _silent = false;
    }
    function enterSearch() {
        if (!_appBarSearchState || searching) return;
        _appBarSearchState = _copySearchState("");
    }
    function handleExitSearching() {
        if (!searching) return;
        _clearField();
        _search("");
        _appBarSearchState = _copySearchState(undefined);
    }
    // The back arrow pops the nearest navigator; the search layer turns that into leaving search.
    function _back() {
        if (route) route.maybePop();
        else handleExitSearching();
    }
    function _close() {
        if (searchInput.text.length > 0) {
            _clearField();
            _search("");
        } else {
            _back();
        }
    }
    function addKeyword(keyword) {
        if (keywords.indexOf(keyword) >= 0) return;
        keywords = keywords.concat([keyword]);
    }
    function removeKeyword(keyword) {
        var i = keywords.indexOf(keyword);
        if (i < 0) return;
        var list = keywords.slice();
        list.splice(i, 1);
        keywords = list;
    }

    Rectangle {
        anchors.fill: parent
        color: root.backgroundColor.a > 0 ? root.backgroundColor : AppTheme.colors.scaffoldBackground
    }

    Loader {
        active: root.searching
        sourceComponent: BackLayerScope { onExit: root.handleExitSearching() }
    }

    Item {
        id: appBar
        anchors.left: parent.left
        anchors.right: parent.right
        height: 72
        Rectangle {
            anchors.fill: parent
            color: root.searching ? AppTheme.glass.tile : AppTheme.glass.floor
            Behavior on color { ColorAnimation { duration: AppTheme.motionDuration(200) } }
        }
        ToolbarIconButton {
            id: backButton
            objectName: "backButton"
            // While searching, and as the automatic back button of a page the navigator can leave.
            visible: root.searching || (root.route !== null && root.route.canGoBack)
            glyph: "back"
            tooltip: AppLocalizations.back
            anchors.left: parent.left
            anchors.leftMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            onClicked: root._back()
        }
        Item {
            id: titleArea
            anchors.left: backButton.visible ? backButton.right : parent.left
            anchors.leftMargin: 16
            anchors.right: group.visible ? group.left : parent.right
            anchors.rightMargin: 12
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            readonly property var style: AppTheme.textStyle("pageTitle")
            Text {
                id: titleText
                objectName: "scaffoldTitle"
                visible: !root.searching && !(root.titleSlot && root.titleSlot.title)
                anchors.verticalCenter: parent.verticalCenter
                anchors.horizontalCenter: root.centerTitle ? parent.horizontalCenter : undefined
                text: root.title
                elide: Text.ElideRight
                width: Math.min(implicitWidth, parent.width)
                color: AppTheme.colors.onSurface
                font.pixelSize: titleArea.style.pixelSize
                font.weight: 600
            }
            Loader {
                objectName: "titleSlotLoader"
                anchors.verticalCenter: parent.verticalCenter
                active: !root.searching && root.titleSlot !== null && root.titleSlot.title !== null
                sourceComponent: root.titleSlot ? root.titleSlot.title : null
            }
            TextInput {
                id: searchInput
                visible: root.searching
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                maximumLength: 256
                clip: true
                readonly property var style: AppTheme.textStyle("titleLarge")
                font.pixelSize: style.pixelSize
                color: AppTheme.colors.onSurface
                onVisibleChanged: if (visible) forceActiveFocus()
                onTextChanged: if (!root._silent && root.searching) root._search(text)
                Text {
                    visible: searchInput.text.length === 0
                    text: AppLocalizations.search
                    font: searchInput.font
                    color: AppTheme.colors.onSurfaceVariant
                }
            }
        }
        GlassSurface {
            id: group
            objectName: "actionGroup"
            kind: "panel"
            borderRadius: 1000
            padding: 2
            visible: actionRow.visibleCount > 0
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            width: actionRow.implicitWidth + 4
            height: actionRow.implicitHeight + 4
            Row {
                id: actionRow
                spacing: 4
                // From the conditions, not the buttons' visibility, which a hidden group hides too.
                readonly property int visibleCount: (root._showSearchButton ? 1 : 0) + (root.searching ? 1 : 0)
                                                    + (root.searching ? 0 : root.actions.length)
                ToolbarIconButton {
                    id: searchButton
                    objectName: "searchButton"
                    visible: root._showSearchButton
                    glyph: "search"
                    tooltip: AppLocalizations.search
                    onClicked: root.enterSearch()
                }
                Row {
                    id: userActions
                    spacing: 4
                    visible: !root.searching && root.actions.length > 0
                    children: root.actions
                }
                ToolbarIconButton {
                    id: closeButton
                    objectName: "closeButton"
                    visible: root.searching
                    glyph: "close"
                    tooltip: AppLocalizations.clearSearch
                    onClicked: root._close()
                }
            }
        }
        Item {
            id: loadingLayer
            visible: root.loading
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 4
            clip: true
            Rectangle { anchors.fill: parent; color: AppTheme.colors.surfaceContainerHighest }
            Rectangle {
                id: bar
                width: parent.width * 0.4
                height: parent.height
                radius: 2
                color: AppTheme.colors.primary
                NumberAnimation on x {
                    running: loadingLayer.visible && !AppTheme.animationsDisabled
                    from: -bar.width; to: loadingLayer.width; duration: 1500; loops: Animation.Infinite
                }
            }
        }
    }

    Flow {
        id: keywordArea
        anchors.top: appBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: root.keywords.length > 0 ? 16 : 0
        spacing: 8
        height: root.keywords.length > 0 ? implicitHeight : 0
        Repeater {
            model: root.keywords
            Kit.CommonChip {
                required property string modelData
                objectName: "keywordChip"
                label: modelData
                deletable: true
                Accessible.name: modelData
                onDeleted: root.removeKeyword(modelData)
            }
        }
    }

    BottomInsetScope {
        id: bodyScope
        inset: root.floatingActionButton ? 72 + root.outerInset : root.outerInset
        anchors.top: keywordArea.bottom
        anchors.topMargin: root.keywords.length > 0 ? 16 : 0
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        Item {
            id: bodyHolder
            anchors.fill: parent
        }
    }

    Connections {
        target: root.scrollTarget
        property real lastY: root.scrollTarget ? root.scrollTarget.contentY : 0
        function onContentYChanged() {
            var f = root.scrollTarget;
            if (f.dragging || f.flicking) {
                if (f.contentY > lastY) root.fabExtended = false;
                else if (f.contentY < lastY) root.fabExtended = true;
            }
            lastY = f.contentY;
        }
    }

    CommonScaffoldFabExtendedProvider {
        id: fabScope
        extended: root.fabExtended
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 16
        anchors.bottomMargin: 16 + root.outerInset
        width: root.floatingActionButton ? root.floatingActionButton.implicitWidth : 0
        height: root.floatingActionButton ? root.floatingActionButton.implicitHeight : 0
        children: root.floatingActionButton ? [root.floatingActionButton] : []
    }
}
