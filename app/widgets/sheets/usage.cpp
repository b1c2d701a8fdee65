/*
 * Turns a subscription header into a map of numbers, and reads such a map back as total use and as
 * a share of the quota. Byte counts and expiry times become display text separately. The map
 * readers pass their figures through one filter, so missing or malformed entries count as 0.
 */
#include "app/widgets/sheets/usage.h"

#include <algorithm>
#include <cmath>

#include "app/common/format.h"
#include "app/models/core.h"
#include "app/models/profile.h"

namespace app::widgets::sheets {

namespace {

double count(const QVariantMap& info, const char* key) {
    const double v = info.value(QLatin1String(key)).toDouble();
    return std::isfinite(v) && v > 0 ? v : 0;
}

}  // namespace

QVariantMap SubscriptionUsage::fromHeader(const QString& header) const {
    const auto info = models::SubscriptionInfo::formHString(header.toStdString());
    return {{"upload", double(info.upload)},
            {"download", double(info.download)},
            {"total", double(info.total)},
            {"expire", double(info.expire)}};
}

QString SubscriptionUsage::trafficText(double bytes) const {
    if (!std::isfinite(bytes) || bytes < 0) bytes = 0;
    return QString::fromStdString(models::traffic(bytes).show());
}

QString SubscriptionUsage::expireText(double expire) const {
    if (!std::isfinite(expire) || expire == 0) return {};
    // Clamped to what a date can say (years 1 to 9999) so that a wild header cannot overflow.
    constexpr double kMaxSeconds = 253402300799.0, kMinSeconds = -62135596800.0;
    const double s = std::clamp(expire, kMinSeconds, kMaxSeconds);
    // The cast drops the fraction, so 1.9 becomes 1000000 µs. The upper clamp times 1000000 is
    // about 2.5e17, which still fits in 64 bits.
    return QString::fromStdString(common::show(common::DateTime::fromMicros(std::int64_t(s) * 1000000)));
}

double SubscriptionUsage::used(const QVariantMap& info) const { return count(info, "upload") + count(info, "download"); }

double SubscriptionUsage::progress(const QVariantMap& info) const {
    const double total = count(info, "total");
    if (total <= 0) return 0;
    // Use beyond the quota stays at a full bar: 150 of 100 is 1.5, held to 1.
    return std::clamp(used(info) / total, 0.0, 1.0);
}

}  // namespace app::widgets::sheets
