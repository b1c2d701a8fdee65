import QtQuick
// Fades and scales its child in over 150 ms; the old one leaves in 50 ms (floating buttons).
Switcher { mode: "fadeScale"; duration: 150; reverseDuration: 50 }
