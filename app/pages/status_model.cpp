#include "app/pages/status_model.h"

#include "app/widgets/quick_items.h"

namespace app::pages {

StatusMessagesModel::StatusMessagesModel(QObject* parent)
    : QObject(parent),
      queue_(std::make_unique<manager::StatusMessages>(widgets::widgetsClock(), [this] { return narrow_; })) {
    queue_->changed = [this] { emit entriesChanged(); };
}

StatusMessagesModel::~StatusMessagesModel() { queue_->changed = nullptr; }

QVariantList StatusMessagesModel::entries() const {
    QVariantList out;
    for (const auto& e : queue_->entries()) {
        const auto& m = e.message;
        out.append(QVariantMap{
            {"id", QString::fromStdString(m.id)},
            {"text", QString::fromStdString(m.text)},
            {"level", QString::fromLatin1(enums::NameOf(m.level).data())},
            {"actionLabel", m.actionState ? QString::fromStdString(m.actionState->label) : QString()},
            {"visible", e.visible},
            {"swiped", e.swiped},
        });
    }
    return out;
}

void StatusMessagesModel::message(const QString& text, const QJSValue& action, const QString& level) {
    auto lv = enums::MessageLevel::info;
    for (enums::MessageLevel l : {enums::MessageLevel::success, enums::MessageLevel::warning, enums::MessageLevel::error})
        if (level == QLatin1String(enums::NameOf(l).data())) lv = l;
    std::optional<models::MessageAction> act;
    if (action.isObject() && action.property("label").isString()) {
        models::MessageAction a;
        a.label = action.property("label").toString().toStdString();
        QJSValue callback = action.property("callback");
        a.action = [callback]() mutable {
            if (callback.isCallable()) callback.call();
        };
        act = std::move(a);
    }
    queue_->message(text.toStdString(), std::move(act), lv);
}

void StatusMessagesModel::setDragging(const QString& id, bool dragging) { queue_->setDragging(id.toStdString(), dragging); }

void StatusMessagesModel::cancelMessage(const QString& id, bool swiped) { queue_->cancelMessage(id.toStdString(), swiped); }

void StatusMessagesModel::removeMessage(const QString& id) { queue_->removeMessage(id.toStdString()); }

void StatusMessagesModel::runAction(const QString& id) {
    std::optional<models::MessageAction> action;
    for (const auto& e : queue_->entries())
        if (e.message.id == id.toStdString()) action = e.message.actionState;
    queue_->cancelMessage(id.toStdString(), false);
    if (action && action->action) action->action();
}

}  // namespace app::pages
