// The Wi-Fi network name: the SSID of the access point of NetworkManager's active wireless
// connection, read over the system bus. No NetworkManager, or no wireless connection, answers
// nothing.

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <vector>

#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"

namespace runner::plugins {

namespace {
// The service name is also the stem of the interface names below, such as this plus
// ".AccessPoint".
const QString kNetworkManager = QStringLiteral("org.freedesktop.NetworkManager");

// Reads one property with a blocking call. A failed or timed-out call gives an invalid QVariant,
// which toString(), toByteArray() and value<>() turn into an empty value, so readSsid() has no
// error branch per read.
QVariant property(const QString& path, const QString& interface, const QString& name) {
    QDBusInterface props(kNetworkManager, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                         QDBusConnection::systemBus());
    // Milliseconds for one call; readSsid() makes several in a row.
    props.setTimeout(2000);
    const QDBusReply<QDBusVariant> reply = props.call(QStringLiteral("Get"), interface, name);
    return reply.isValid() ? reply.value().variant() : QVariant();
}

// Qt delivers an array of object paths inside a variant as a QDBusArgument still to be unpacked,
// hence the second way. An invalid variant leaves the list empty, and the caller's loop does not
// run.
QList<QDBusObjectPath> paths(const QVariant& v) {
    if (v.canConvert<QList<QDBusObjectPath>>()) return v.value<QList<QDBusObjectPath>>();
    QList<QDBusObjectPath> out;
    const QDBusArgument arg = v.value<QDBusArgument>();
    arg >> out;
    return out;
}

QVariant readSsid() {
    if (!QDBusConnection::systemBus().isConnected()) {
        Log("wifi_ssid: no system bus");
        return {};
    }
    const QVariant active = property(QStringLiteral("/org/freedesktop/NetworkManager"), kNetworkManager,
                                     QStringLiteral("ActiveConnections"));
    // The first non-empty SSID wins, in the order the list has the connections.
    for (const auto& connection : paths(active)) {
        const QString iface = kNetworkManager + ".Connection.Active";
        if (property(connection.path(), iface, QStringLiteral("Type")).toString() != "802-11-wireless")
            continue;
        // A wireless connection's specific object is its access point; the device names it too.
        std::vector<QString> points{property(connection.path(), iface, QStringLiteral("SpecificObject"))
                                        .value<QDBusObjectPath>()
                                        .path()};
        for (const auto& device : paths(property(connection.path(), iface, QStringLiteral("Devices")))) {
            points.push_back(property(device.path(), kNetworkManager + ".Device.Wireless",
                                      QStringLiteral("ActiveAccessPoint"))
                                 .value<QDBusObjectPath>()
                                 .path());
        }
        for (const auto& ap : points) {
            // D-Bus writes "no object" as "/"; an empty path comes from a failed read.
            if (ap.isEmpty() || ap == "/") continue;
            const QByteArray ssid =
                property(ap, kNetworkManager + ".AccessPoint", QStringLiteral("Ssid")).toByteArray();
            // An SSID is a run of bytes, not text; fromUtf8() puts replacement characters where
            // they are no valid UTF-8.
            if (!ssid.isEmpty()) return QString::fromUtf8(ssid);
        }
    }
    return {};
}
}  // namespace

void RegisterWifiSsid(Registrar& r) {
    r.messenger.setNativeHandler(QStringLiteral("wifi_ssid"), [](const QString& method, const QVariant&) {
        if (method == "getSsid") return readSsid();
        throw ChannelError{"unknown method " + method};
    });
}

}  // namespace runner::plugins
