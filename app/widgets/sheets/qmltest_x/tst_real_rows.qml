import QtQuick
import QtTest
import ZelkVarnel.Sheets
import "../qmltest/surface_check.js" as Surface

// The list page's row shape in a real window, where it is drawn as geometry rather than painted.
Rectangle {
    id: root
    width: 200
    height: 100
    color: "white"

    Item {
        id: surfaceBox
        width: 100
        height: 60
        RowSurface { id: surface; x: 10; y: 2; width: 80; height: 54; color: "#ff0000"; topRadius: 16; bottomRadius: 4 }
    }

    TestCase {
        name: "RealRows"
        when: windowShown

        function test_rowSurfaceAsGeometry() {
            if (GraphicsInfo.api === GraphicsInfo.Software) skip("software renderer");
            Surface.check(this, surfaceBox, surface);
        }
    }
}
