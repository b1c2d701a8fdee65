import QtQuick
import QtTest
import "qrc:/widgets"

// The card's own shape beside the smooth rounded rectangle it stands for, drawn by the scene graph
// on the same backdrop, under both scene graphs: the look must not change.
Rectangle {
    id: top
    width: 560
    height: 400
    color: "#7f8a99"

    Component {
        id: cardComponent
        CommonCard { y: 20; width: 240; height: 64; padding: 10 }
    }
    Component {
        id: referenceComponent
        Rectangle { x: 260; y: 20; width: 240; height: 64; antialiasing: true }
    }

    TestCase {
        name: "CommonCardShape"
        when: windowShown

        function test_looksLikeTheRoundedRectangle_data() {
            return [
                { tag: "plain", state: {} },
                { tag: "selected", state: { isSelected: true } },
                { tag: "solid", state: { isSelected: true, solidSelected: true } },
                { tag: "error", state: { isError: true } },
                { tag: "error selected", state: { isError: true, isSelected: true } },
                { tag: "filled error", state: { isError: true, type: "filled" } },
                { tag: "dark selected", state: { isSelected: true, dark: true } },
                { tag: "radius 4", state: { radius: 4, isSelected: true } },
            ];
        }
        function test_looksLikeTheRoundedRectangle(data) {
            // Made in their state: a change of state fades the colour in.
            const card = createTemporaryObject(cardComponent, top, data.state);
            const reference = createTemporaryObject(referenceComponent, top, {
                radius: card.radius, color: card.colors.background,
                // The card's outline is whole pixels wide, as the OpenGL scene graph rounds a
                // rectangle's border; the software one draws a rounded corner's thinner.
                "border.width": card.colors.borderWidth > 0 ? Math.max(1, Math.round(card.colors.borderWidth)) : 0,
                "border.color": card.colors.borderColor });
            waitForRendering(top);
            const a = grabImage(card), b = grabImage(reference);
            let worst = 0, sum = 0, n = 0;
            for (let y = 0; y < 64; ++y)
                for (let x = 0; x < 240; ++x) {
                    const p = a.pixel(x, y), q = b.pixel(x, y);
                    const d = Math.max(Math.abs(p.r - q.r), Math.abs(p.g - q.g), Math.abs(p.b - q.b)) * 255;
                    worst = Math.max(worst, d);
                    sum += d;
                    ++n;
                }
            // The fades differ by a few levels at the rim; a crack or a missing side shows far more.
            verify(worst <= 48, "worst pixel off by " + worst);
            verify(sum / n <= 0.3, "mean off by " + sum / n);
        }
    }
}
