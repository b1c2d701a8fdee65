// Deep links: the app links of the runner's own arguments and of every later start's hand-over,
// delivered to the app's channel "deep_links" as "onLink" with the link's text. Links that arrive
// before the app listens wait for it.

#include <QCoreApplication>
#include <QObject>
#include <QUrl>

#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"

namespace runner::plugins {

namespace {
const QString kLinksChannel = QStringLiteral("deep_links");

std::vector<QString>& pending() {
    static std::vector<QString> links;
    return links;
}

bool isLink(const QString& argument) {
    const QUrl url(argument, QUrl::StrictMode);
    return url.isValid() && !url.scheme().isEmpty() && argument.contains(QStringLiteral("://"));
}

void flush(Messenger& messenger) {
    if (!messenger.appListens(kLinksChannel)) return;
    auto links = std::move(pending());
    pending().clear();
    for (const auto& link : links) {
        const auto answer = messenger.callApp(kLinksChannel, QStringLiteral("onLink"), link);
        if (answer.contains("error"))
            Log("deep link not delivered: " + answer["error"].toString().toStdString());
    }
}

void queue(Messenger& messenger, const std::vector<QString>& arguments) {
    for (const auto& a : arguments) {
        if (isLink(a)) pending().push_back(a);
    }
    flush(messenger);
}
}  // namespace

void RegisterDeepLinks(Registrar& r) {
    Messenger& messenger = r.messenger;
    QObject::connect(&messenger, &Messenger::appHandlerSet, &messenger, [&messenger](const QString& channel) {
        if (channel == kLinksChannel) flush(messenger);
    });
    messenger.setNativeHandler(kLinksChannel, [](const QString&, const QVariant&) { return QVariant(); });
    queue(messenger, r.arguments);
}

void DeliverHandedOver(Messenger& messenger, const std::vector<QString>& arguments) {
    queue(messenger, arguments);
}

}  // namespace runner::plugins
