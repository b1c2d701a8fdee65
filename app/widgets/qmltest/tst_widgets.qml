import QtQuick
import QtTest
import "qrc:/widgets"
import "qrc:/widgets/theme" as ThemeKit
import ZelkVarnel.Widgets

Item {
    id: top
    width: 400
    height: 600

    Component {
        id: listComponent
        KeyedAnimatedList {
            width: 400
            height: 600
            interactive: false
            itemDelegate: Component { Rectangle { height: 40; color: "#8080ff" } }
        }
    }

    function snap(keys) { return keys.split("").map(k => ({ "id": k })); }
    // Drawn rows of a list: key -> {y, h}.
    function rows(list) {
        const out = {};
        const children = list.contentItem.children;
        for (let i = 0; i < children.length; ++i) {
            const child = children[i];
            if (child.rowKey !== undefined && child.visible) out[child.rowKey] = { "y": child.y, "h": child.height };
        }
        return out;
    }
    function order(list) {
        const r = rows(list);
        return Object.keys(r).filter(k => r[k].h > 0.5).sort((a, b) => r[a].y - r[b].y).join("");
    }

    TestCase {
        name: "KeyedAnimatedList"
        when: windowShown

        function test_snapshots_data() {
            return [
                { tag: "ABCD to ACD", from: "ABCD", to: "ACD", mid: (r) => r.B.h > 0 && r.B.h < 40 && Math.abs(r.C.y - 40 - r.B.h) < 0.5, end: "ACD" },
                { tag: "ABC to CAB", from: "ABC", to: "CAB", mid: (r) => r.C.y > 0 && r.C.y < 80 && r.A.y > 0 && r.A.y < 40, end: "CAB" },
                { tag: "to empty", from: "AB", to: "", mid: (r) => r.A.h > 0 && r.A.h < 40 && r.B.h > 0 && r.B.h < 40, end: "" },
                { tag: "from empty", from: "", to: "AB", mid: (r) => r.A.h > 0 && r.A.h < 40, end: "AB" },
            ];
        }
        function test_snapshots(data) {
            const list = createTemporaryObject(listComponent, top, { "items": snap(data.from) });
            verify(list);
            harness.advance(16);
            compare(order(list), data.from, "the first snapshot shows at once");
            list.items = snap(data.to);
            harness.advance(120);
            verify(data.mid(rows(list)), JSON.stringify(rows(list)));
            harness.advance(400);
            compare(order(list), data.end);
            compare(list.keyedModel.keys().join(""), data.end, "leaving rows are dropped");
            const r = rows(list);
            for (let i = 0; i < data.end.length; ++i) fuzzyCompare(r[data.end[i]].y, 40 * i, 0.5);
        }

        function test_vanish_and_return() {
            const list = createTemporaryObject(listComponent, top, { "items": snap("AB") });
            harness.advance(16);
            list.items = snap("A");
            harness.advance(100);
            const shrunk = rows(list).B.h;
            verify(shrunk < 40);
            list.items = snap("AB");
            harness.advance(16);
            compare(list.keyedModel.keys().join(""), "AB", "no second row");
            verify(Math.abs(rows(list).B.h - shrunk) < 12, "grows back from where it was");
            harness.advance(400);
            compare(rows(list).B.h, 40);
        }

        function test_same_list_object() {
            const items = snap("AB");
            const list = createTemporaryObject(listComponent, top);
            list.items = items;
            harness.advance(16);
            items.push({ "id": "C" });
            list.items = items;
            harness.advance(400);
            compare(list.keyedModel.keys().join(""), "AB");
        }

        function test_move_continues_from_drawn_place() {
            const list = createTemporaryObject(listComponent, top, { "items": snap("ABC") });
            harness.advance(16);
            list.items = snap("CAB");
            harness.advance(100);
            const mid = rows(list).C.y;
            list.items = snap("ABC");
            harness.advance(16);
            verify(Math.abs(rows(list).C.y - mid) < 20, "no jump: " + mid + " -> " + rows(list).C.y);
            harness.advance(400);
            compare(order(list), "ABC");
        }
    }

    Component {
        id: glyphComponent
        AnimatedGlyph { icon: "settings_rounded" }
    }

    TestCase {
        name: "AnimatedGlyph"
        when: windowShown

        function cleanup() { Widgets.animationsEnabled = true; }

        function test_selection_bounces() {
            const g = createTemporaryObject(glyphComponent, top);
            const icon = findChild(g, "glyph");
            compare(icon.scale, 1);
            g.selected = true;
            harness.advance(150);
            fuzzyCompare(icon.scale, 1.1, 0.01);
            verify(g.fill > 0.5 && g.fill < 1);
            // A second selection during the bounce keeps it running.
            g.selected = false;
            g.selected = true;
            harness.advance(400);
            compare(icon.scale, 1);
            compare(g.fill, 1);
        }

        function test_animations_off_switch_at_once() {
            Widgets.animationsEnabled = false;
            const g = createTemporaryObject(glyphComponent, top);
            g.selected = true;
            compare(g.fill, 1);
            compare(findChild(g, "glyph").scale, 1);
        }
    }

    Component {
        id: scrollComponent
        Item {
            property alias view: view
            property alias bar: bar
            width: 300
            height: 300
            ListView {
                id: view
                anchors.fill: parent
                model: 200
                delegate: Rectangle { width: 300; height: 30; color: index % 2 ? "white" : "#eeeeff" }
            }
            FloatingScrollbar {
                id: bar
                anchors.fill: parent
                controller: view
                labelBuilder: (f) => "row " + Math.round(f * 200)
            }
        }
    }

    TestCase {
        name: "FloatingScrollbar"
        when: windowShown

        function pill(bar) { return findChild(bar, "scrollbarHintPill"); }

        function test_drag_shows_the_pill_and_the_wheel_never() {
            const s = createTemporaryObject(scrollComponent, top);
            harness.advance(16);
            mouseWheel(s.view, 150, 150, 0, -240);
            harness.advance(600);
            verify(s.view.contentY > 0, "the wheel scrolled");
            verify(!pill(s.bar).visible, "no pill for the wheel");
            mousePress(s.view, 150, 250);
            for (let y = 240; y >= 100; y -= 20) { harness.advance(16); mouseMove(s.view, 150, y); }
            verify(s.view.dragging);
            verify(pill(s.bar).visible);
            verify(pill(s.bar).y >= 0);
            mouseRelease(s.view, 150, 100);
            // The flick runs out on the stepped clock; the pill stays 500 ms after it ends.
            for (let i = 0; i < 400 && s.view.moving; ++i) harness.advance(16);
            verify(!s.view.moving);
            verify(pill(s.bar).visible, "still shown when the scroll ends");
            harness.advance(490);
            verify(pill(s.bar).visible, "still shown 490 ms later");
            harness.advance(20);
            verify(!pill(s.bar).visible, "gone 500 ms after");
        }
    }

    Component {
        id: followComponent
        Item {
            property alias view: view
            property alias box: box
            property var entries: []
            width: 300
            height: 300
            ListView {
                id: view
                anchors.fill: parent
                model: parent.entries.length
                delegate: Rectangle { width: 300; height: 30 }
            }
            ScrollToEndBox {
                id: box
                controller: view
                dataSource: parent.entries
            }
        }
    }

    TestCase {
        name: "ScrollToEndBox"
        when: windowShown

        function test_a_growing_list_follows_its_end() {
            const s = createTemporaryObject(followComponent, top);
            const grown = [];
            for (let i = 0; i < 50; ++i) grown.push(i);
            s.entries = grown;
            harness.advance(16);
            harness.advance(400);
            fuzzyCompare(s.view.contentY, s.view.contentHeight - s.view.height + s.view.originY, 0.5);
            // The same length and last element: no scroll, even when earlier entries changed.
            s.view.contentY = 0;
            const same = grown.slice();
            same[0] = -1;
            s.entries = same;
            harness.advance(400);
            compare(s.view.contentY, 0);
            // Growing again while it scrolls: it still ends at the new end.
            s.view.contentY = 0;
            const more = grown.concat([50, 51, 52]);
            s.entries = more;
            harness.advance(100);
            const evenMore = more.concat([53, 54, 55, 56, 57, 58, 59, 60]);
            s.entries = evenMore;
            harness.advance(600);
            fuzzyCompare(s.view.contentY, s.view.contentHeight - s.view.height + s.view.originY, 0.5);
            // Switching following off and on scrolls to the end again.
            s.box.enable = false;
            s.box.enable = true;
            harness.advance(400);
            verify(s.view.contentY > 0);
        }
    }

    Component {
        id: floatComponent
        FloatLayout {
            width: 400
            height: 400
            bottomInset: 40
            floatingWidget: FloatWrapper { Rectangle { width: 56; height: 56; color: "red" } }
        }
    }

    TestCase {
        name: "FloatLayout"
        when: windowShown
        function test_insets() {
            const f = createTemporaryObject(floatComponent, top);
            compare(f.contentInset, 112);
            harness.advance(16);
            compare(f.floatingWidget.y + f.floatingWidget.height, 400 - 40);
            compare(f.floatingWidget.x + f.floatingWidget.width, 400);
        }
    }

    Component {
        id: pollerComponent
        ActivePoller {
            property int polls: 0
            property var tokens: []
            interval: 1000
            onPoll: (token) => { polls++; tokens.push(token); }
        }
    }

    TestCase {
        name: "ActivePoller"
        when: windowShown
        function test_polls_only_while_the_page_is_active() {
            const p = createTemporaryObject(pollerComponent, top);
            wait(0);  // the first start waits for the first turn of the event loop
            compare(p.polls, 1);
            harness.advance(5000);
            compare(p.polls, 1, "the next poll waits for this one to finish");
            p.finish(p.tokens[0]);
            harness.advance(1000);
            compare(p.polls, 2);
            p.pageActive = false;
            verify(!p.isCurrent(p.tokens[1]));
            p.finish(p.tokens[1]);
            harness.advance(5000);
            compare(p.polls, 2);
            p.pageActive = true;
            compare(p.polls, 3);
        }
    }

    TestCase {
        name: "Glyphs"
        when: windowShown
        function test_app_icon_font_fallback() {
            const withGlyph = createTemporaryQmlObject('import "qrc:/widgets"; AppIcon { icon: "delete_outline" }', top);
            const font = createTemporaryQmlObject('import "qrc:/widgets"; AppIcon { icon: "delete" }', top);
            verify(withGlyph.children[0].hasGlyph);
            verify(!font.children[0].hasGlyph);
            verify(font.children[1].visible);
            compare(font.children[1].font.family, "Material Icons");
        }
    }

    TestCase {
        name: "EmojiText"
        when: windowShown
        function test_flag_span() {
            compare(Widgets.emojiRichText("ab🇯🇵"), "ab<font face=\"Twemoji\">🇯🇵</font>");
        }
    }

    Component {
        id: tickComponent
        TickBuilder { interval: 60000 }
    }

    TestCase {
        name: "TickBuilder"
        when: windowShown
        function test_first_tick_after_one_interval() {
            const t = createTemporaryObject(tickComponent, top);
            wait(0);
            harness.advance(59000);
            compare(t.tick, 0);
            harness.advance(1000);
            compare(t.tick, 1);
            t.pageActive = false;
            harness.advance(120000);
            compare(t.tick, 1);
        }
    }

    TestCase {
        name: "TooltipText"
        when: windowShown
        function test_only_a_cut_label_gets_a_tooltip() {
            const wide = createTemporaryQmlObject('import "qrc:/widgets"; TooltipLabel { width: 400; text: "short" }', top);
            const narrow = createTemporaryQmlObject('import "qrc:/widgets"; TooltipLabel { width: 30; text: "a rather long label that wraps past two lines" }', top);
            waitForRendering(narrow);
            verify(!wide.overflowing);
            verify(narrow.overflowing);
        }
        function test_bold_text_measures_wider() {
            verify(Widgets.widthOf("Tokyo 🇯🇵", 14, true) > Widgets.widthOf("Tokyo 🇯🇵", 14, false));
        }
    }

    TestCase {
        name: "Components"
        when: windowShown
        // Every component loads: a QML module missing on the machine shows only at load time.
        function test_every_component_loads_data() {
            return ["ActivateBox", "AnimatedGlyph", "AppIcon", "CommonCard", "CommonChip", "CommonScrollBar",
                    "DisabledMask", "EmojiText", "FloatLayout", "FloatWrapper", "FloatingScrollbar", "InfoHeader",
                    "KeyedAnimatedList", "MetaChip", "PackageIcon", "ScrollToEndBox", "SelectIcon", "SelectionBadge",
                    "SurfaceCard", "TickBuilder", "TooltipLabel", "TooltipText"].map(n => ({ tag: n, name: n }));
        }
        function test_every_component_loads(data) {
            const c = Qt.createComponent("qrc:/widgets/" + data.name + ".qml");
            compare(c.status, Component.Ready, c.errorString());
        }
    }

    Component {
        id: feedComponent
        ActiveFeed { property int refreshes: 0; onRefreshFeed: refreshes++ }
    }

    TestCase {
        name: "ActiveFeed"
        when: windowShown
        function test_bursts_fold_and_hidden_feeds_wait() {
            const f = createTemporaryObject(feedComponent, top);
            for (let i = 0; i < 100; ++i) { f.requestFeedRefresh(); harness.advance(2); }
            harness.advance(200);
            compare(f.refreshes, 1);
            f.feedVisible = false;
            for (let i = 0; i < 100; ++i) f.requestFeedRefresh();
            harness.advance(1000);
            compare(f.refreshes, 1);
            f.feedVisible = true;
            harness.advance(16);
            compare(f.refreshes, 2);
        }
    }

    Component {
        id: dismissComponent
        ThemeKit.ExternalDismissible {
            width: 200
            property int calls: 0
            onDismissed: calls++
            Rectangle { width: 200; height: 40 }
        }
    }

    TestCase {
        name: "ExternalDismissible"
        when: windowShown
        function test_dismiss_set_twice_calls_once_400_ms_later() {
            const d = createTemporaryObject(dismissComponent, top);
            harness.advance(16);
            d.dismiss = true;
            harness.advance(100);
            d.dismiss = false;
            d.dismiss = true;  // set again while it runs: the same run goes on
            harness.advance(284);
            compare(d.calls, 0, "not before its 400 ms");
            verify(d.implicitHeight < 40 && d.implicitHeight > 0);
            harness.advance(64);  // 400 ms, and the frames an animation takes to start and end
            compare(d.calls, 1);
            compare(d.implicitHeight, 0);
            harness.advance(1000);
            compare(d.calls, 1, "once");
        }
    }

    Component {
        id: cardComponent
        CommonCard { width: 100; height: 40; onClicked: {} }
    }

    TestCase {
        name: "CommonCard"
        when: windowShown
        function test_keyboard_focus_draws_the_border() {
            const c = createTemporaryObject(cardComponent, top);
            const shape = c.background.shape;
            // No border: the smooth edge is the face's own colour.
            compare(shape.edgeColor, shape.color);
            compare(shape.lineWidth, 1);
            c.forceActiveFocus(Qt.TabFocusReason);
            verify(c.visualFocus);
            compare(shape.lineWidth, 1.5);
            compare(shape.edgeColor, Widgets.scheme(c.dark).primary);
            c.solidSelected = true;
            c.isSelected = true;
            compare(shape.lineWidth, 1.5, "a solid selected card shows it only while focused");
            c.focus = false;
            compare(shape.lineWidth, 1);
            compare(shape.edgeColor, shape.color);
        }
    }
}
