#include "app/system/app_links.h"

#include <QUrl>
#include <QUrlQuery>

namespace app::system {

std::optional<std::string> installConfigUrl(const QString& link) {
    const QUrl url(link);
    if (!url.isValid() || url.host() != QStringLiteral("install-config")) return std::nullopt;
    const QUrlQuery query(url);
    if (!query.hasQueryItem(QStringLiteral("url"))) return std::nullopt;
    return query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded).toStdString();
}

}  // namespace app::system
