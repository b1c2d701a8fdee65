#pragma once

// The status-message queue for QML: the cards' list as plain maps and the card's calls back
// (drags, swipes, the end of an exit). Its timers run on the widgets' clock, so a view test
// steps them with the animations.

#include <QJSValue>
#include <QObject>
#include <QVariantList>

#include <map>
#include <memory>

#include "app/manager/status_messages.h"

namespace app::pages {

class StatusMessagesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)
    Q_PROPERTY(bool narrow MEMBER narrow_ NOTIFY narrowChanged)

  public:
    explicit StatusMessagesModel(QObject* parent = nullptr);
    ~StatusMessagesModel() override;

    QVariantList entries() const;
    // `action`, when given, is {label, callback}; `level` is one of the level names.
    Q_INVOKABLE void message(const QString& text, const QJSValue& action, const QString& level);
    Q_INVOKABLE void setDragging(const QString& id, bool dragging);
    Q_INVOKABLE void cancelMessage(const QString& id, bool swiped);
    Q_INVOKABLE void removeMessage(const QString& id);
    // The action button: the card leaves, then the callback runs.
    Q_INVOKABLE void runAction(const QString& id);
    Q_INVOKABLE int pending() const { return static_cast<int>(queue_->pending()); }

  signals:
    void entriesChanged();
    void narrowChanged();

  private:
    bool narrow_ = false;
    std::unique_ptr<manager::StatusMessages> queue_;
};

}  // namespace app::pages
