#include "runner/host_window.h"

#include <QCoreApplication>
#include <QQuickWindow>

#include "runner/log.h"
#include "runner/messenger.h"
#include "runner/plugins/plugins.h"

namespace runner {

HostWindow::HostWindow(Messenger& messenger) : messenger_(messenger) {}

HostWindow::~HostWindow() = default;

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
