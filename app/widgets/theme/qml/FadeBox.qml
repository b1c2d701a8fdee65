import QtQuick
// Cross-fades its child over 200 ms (standard easing).
Switcher { mode: "fade"; duration: 200 }
