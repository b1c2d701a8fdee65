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

std::string loggableLink(const QString& link) {
    const QUrl url(link);
    if (url.isValid() && !url.scheme().isEmpty()) {
        QString shown =
            url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
        if (url.hasQuery() || url.hasFragment()) shown += QStringLiteral("?…");
        return shown.toStdString();
    }
    const qsizetype cut = link.indexOf(QLatin1Char('?'));
    return (cut < 0 ? link : link.left(cut) + QStringLiteral("?…")).toStdString();
}

}  // namespace app::system
