import QtQuick
// The Material fade-through over 300 ms: out over the first 35 %, in with a slight scale-up after.
Switcher { mode: "fadeThrough"; duration: 300; alignment: Qt.AlignLeft | Qt.AlignVCenter }
