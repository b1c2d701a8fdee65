import QtQuick
import ZelkVarnel.Theme
import ZelkVarnel.L10n
import "qrc:/widgets"

// The four ways to add a profile: a QR code image, a file, a URL and share links.
Flickable {
    id: view
    signal qrCode()
    signal file()
    signal url()
    signal shareLinks()
    contentHeight: column.height + 32
    clip: true
    Column {
        id: column
        x: 16
        y: 8
        width: view.width - 32
        spacing: 8
        Repeater {
            model: [
                { name: "qrcode", icon: "qr_code", title: AppLocalizations.qrcode, desc: AppLocalizations.qrcodeDesc },
                { name: "file", icon: "upload_file", title: AppLocalizations.file, desc: AppLocalizations.fileDesc },
                { name: "url", icon: "cloud_download", title: AppLocalizations.url, desc: AppLocalizations.urlDesc },
                { name: "shareLinks", icon: "link", title: AppLocalizations.shareLinks, desc: AppLocalizations.shareLinksDesc }
            ]
            delegate: CommonCard {
                required property var modelData
                objectName: "addEntry_" + modelData.name
                width: column.width
                padding: 14
                implicitHeight: Math.max(64, texts.implicitHeight + 28)
                onClicked: {
                    switch (modelData.name) {
                    case "qrcode": view.qrCode(); break;
                    case "file": view.file(); break;
                    case "url": view.url(); break;
                    case "shareLinks": view.shareLinks(); break;
                    }
                }
                AppIcon { id: glyph; anchors.verticalCenter: parent.verticalCenter; icon: modelData.icon; size: 26; color: AppTheme.colors.primary }
                Column {
                    id: texts
                    anchors.left: glyph.right
                    anchors.leftMargin: 14
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text { width: parent.width; text: modelData.title; color: AppTheme.colors.onSurface; font.pixelSize: 16; elide: Text.ElideRight }
                    Text { width: parent.width; text: modelData.desc; color: AppTheme.colors.onSurfaceVariant; font.pixelSize: 13; elide: Text.ElideRight; maximumLineCount: 1 }
                }
            }
        }
    }
}
