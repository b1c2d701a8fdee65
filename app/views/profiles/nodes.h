#pragma once

// The node list page's view-model: the nodes of the node profile (read from its document whenever
// the profiles change), importing share links typed, from the clipboard or a QR code, and renaming
// and deleting nodes through the node-profile actions.

#include <QObject>
#include <QString>
#include <QVariantList>

#include <memory>
#include <vector>

#include "app/common/deferred.h"
#include "app/providers/container.h"

namespace app::views::profiles {

class NodesModel : public QObject {
    Q_OBJECT
    // [{name, type (upper case), address}] in document order.
    Q_PROPERTY(QVariantList nodes READ nodes NOTIFY changed)
    // The document's read failure as a user text, or empty.
    Q_PROPERTY(QString error READ error NOTIFY changed)

  public:
    explicit NodesModel(QObject* parent = nullptr);
    NodesModel(providers::Container& container, QObject* parent = nullptr);
    ~NodesModel() override;

    QVariantList nodes() const { return nodes_; }
    QString error() const { return error_; }

    Q_INVOKABLE void importText(const QString& text);
    Q_INVOKABLE void importClipboard();
    Q_INVOKABLE void importQrCode();
    // The rename dialog's message for `text`, or empty.
    Q_INVOKABLE QString renameError(const QString& text, const QString& current) const;
    // Nothing for a blank name or the current one.
    Q_INVOKABLE void rename(const QString& current, const QString& text);
    Q_INVOKABLE void deleteNode(const QString& name);

    void reload();
    common::Deferred<void> lastRun() const { return lastRun_; }

  signals:
    void changed();

  private:
    void run(common::Deferred<void> step);
    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    QVariantList nodes_;
    QString error_;
    common::Deferred<void> lastRun_ = common::Deferred<void>::ready();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::views::profiles
