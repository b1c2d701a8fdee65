import QtQuick
import "qrc:/widgets/sheets"

// The morphing loader alone, as the app shows it while something is under way.
Window {
    width: 200; height: 200; visible: true
    CommonCircleLoading { anchors.centerIn: parent }
}
