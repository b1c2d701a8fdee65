#include "runner/host_window.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"

namespace runner {

HostWindow::HostWindow(Messenger& messenger) : messenger_(messenger) {}

HostWindow::~HostWindow() { DropContent(); }

void HostWindow::DropContent() {
    if (!window_) return;
    // The views go while their engine, the window and the fonts are all still there. Taking a tree
    // apart re-evaluates the bindings of what is left (sizes fall to zero as parents go), and a
    // view can build delegates anew on the way; those land on the application object, and would
    // otherwise outlive their engine and be taken apart by the application's own end, after the
    // font database has gone.
    for (QQuickItem* item : window_->contentItem()->childItems()) delete item;
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::vector<QPointer<QObject>> strays;
        for (QObject* o : QCoreApplication::instance()->children()) {
            if (QQmlEngine::contextForObject(o)) strays.emplace_back(o);
        }
        if (strays.empty()) break;
        for (const auto& o : strays) delete o.data();
    }
    window_.reset();
}

bool HostWindow::OpenWindow(const QString& title, int x, int y, int width, int height,
                            const std::vector<QString>& arguments) {
    window_.reset();
    window_ = std::make_unique<QQuickWindow>();
    window_->setTitle(title);
    window_->setObjectName(QStringLiteral("zvMainWindow"));
    window_->setGeometry(x, y, width, height);
    window_->create();
    if (!window_->handle()) {
        Log("cannot create the main window");
        return false;
    }
    QObject::connect(
        window_.get(), &QQuickWindow::frameSwapped, window_.get(), [this] { ++frames_; },
        Qt::DirectConnection);
    QCoreApplication::instance()->setProperty("zvMainWindow", QVariant::fromValue<QObject*>(window_.get()));
    RegisterPlugIns(arguments);
    return true;
}

void HostWindow::RegisterPlugIns(const std::vector<QString>& arguments) {
    plugins::Registrar registrar{messenger_, *window_, arguments};
    for (const auto& plugIn : plugins::PlugIns()) {
        plugIn.registerWith(registrar);
        Log(std::string("registered plug-in ") + plugIn.name);
    }
}

}  // namespace runner
