#pragma once

// The figures of a subscription's usage for the usage views, as the singleton `SubscriptionUsage`
// of "ZelkVarnel.Sheets". An info is the map {upload, download, total, expire} (bytes, and seconds
// since the epoch with 0 for none).

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace app::widgets::sheets {

class SubscriptionUsage : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    // The info of a usage header ("upload=1; download=2; total=3; expire=4").
    Q_INVOKABLE QVariantMap fromHeader(const QString& header) const;
    // "1.5KB": the byte count in the largest unit up to TB that keeps it at least 1; negative counts
    // read as 0.
    Q_INVOKABLE QString trafficText(double bytes) const;
    // The local date of `expire` ("2024-05-01"); empty for 0, which the views show as no expiry.
    Q_INVOKABLE QString expireText(double expire) const;
    // upload + download, never negative and never past what a double holds exactly.
    Q_INVOKABLE double used(const QVariantMap& info) const;
    // used ÷ total within 0..1; 0 when total is not positive.
    Q_INVOKABLE double progress(const QVariantMap& info) const;
};

}  // namespace app::widgets::sheets
