/*
 * Keeps a list of a profile's nodes in step with the stored profiles and passes edits on to the
 * node-profile actions. The constructor subscribes to the profile providers and reads once; after
 * that each change reaches reload, which parses the document again and emits changed only when
 * something differs. Edits never touch nodes_ directly: they go to the action, and the new list
 * comes back through reload. The latest operation is held in lastRun_, and failures are reported
 * to the user rather than thrown to the caller.
 */
#include "app/views/profiles/nodes.h"

#include <QClipboard>
#include <QGuiApplication>

#include <fstream>
#include <sstream>

#include "app/common/paths.h"
#include "app/common/strings.h"
#include "app/profile/node_profile.h"
#include "app/providers/actions/actions.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/state/global_state.h"
#include "app/system/picker.h"
#include "app/views/config/view_models.h"
#include "app/views/profiles/rules.h"
#include "app/views/profiles/texts.h"

namespace app::views::profiles {

namespace p = providers;
namespace a = providers::actions;
using common::Deferred;

NodesModel::NodesModel(QObject* parent) : NodesModel(config::viewContainerOrDetached(), parent) {}

NodesModel::NodesModel(p::Container& container, QObject* parent) : QObject(parent), container_(&container) {
    // Both keys matter: one covers changes to the profiles themselves, the other a switch to a
    // different node profile id.
    for (const auto& key : {p::profilesProvider.key, p::nodeProfileIdProvider.key}) {
        subs_.push_back(container_->listenAny(key, [this] { reload(); }));
    }
    reload();
}

NodesModel::~NodesModel() { *alive_ = false; }

void NodesModel::reload() {
    QVariantList next;
    QString error;
    try {
        const auto node = models::ProfilesExt::getProfile(container_->read(p::profilesProvider),
                                                           container_->read(p::nodeProfileIdProvider));
        if (node) {
            // A file that cannot be opened raises nothing here; the parser then gets an empty
            // text.
            std::ifstream in(common::appPath().getProfilePath(node->id), std::ios::binary);
            std::stringstream text;
            if (in) text << in.rdbuf();
            for (const auto& n : profile::nodesOfProfile(text.str())) {
                QString type = Q(profile::ProxyNodeExt::nodeType(n)).toUpper();
                next.push_back(QVariantMap{{"name", Q(profile::ProxyNodeExt::nodeName(n))},
                                           {"type", type},
                                           {"address", Q(profile::ProxyNodeExt::nodeAddress(n))}});
            }
        }
    } catch (...) {
        // The previous list stays shown with the error.
        error = Q(state::userFacingErrorMessage(std::current_exception()));
        // The parse may throw with next half filled, so the partial list is replaced as a whole.
        next = nodes_;
    }
    // A profile update that leaves the nodes and the error as they were, such as a new label,
    // emits nothing, so views keep their rows.
    if (next == nodes_ && error == error_) return;
    nodes_ = std::move(next);
    error_ = std::move(error);
    emit changed();
}

// Completes lastRun_ on failure too, after reporting the error, so a waiter never sees the
// exception. The callback holds only done, not this, and may therefore run after the model is
// gone.
void NodesModel::run(Deferred<void> step) {
    Deferred<void> done;
    lastRun_ = done;
    step.onSettled([done](std::exception_ptr e) mutable {
        if (e) state::globalState().reportFailure(e, state::SafeRunOptions{});
        done.complete();
    });
}

void NodesModel::importText(const QString& text) {
    if (!ShareLinksInputError(text.toStdString()).empty()) return;
    run(container_->notifier<a::NodeProfileAction>(a::nodeProfileActionProvider)->importWithFeedback(text.toStdString()));
}

void NodesModel::importClipboard() {
    // No clipboard without a GUI application: read as empty.
    const bool gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    const QString text = gui && QGuiApplication::clipboard() ? QGuiApplication::clipboard()->text().trimmed() : QString();
    if (text.isEmpty()) {
        state::dialogs().showNotifier(Msg().shareLinksInvalid(), enums::MessageLevel::warning);
        return;
    }
    importText(text);
}

void NodesModel::importQrCode() {
    std::function<Deferred<std::optional<std::string>>()> pick = [] { return system::picker().pickerConfigQRCode(); };
    auto picking = state::globalState().safeRun<std::optional<std::string>>(pick);
    // The model holds the only strong reference to alive_, so the weak pointer expires with it and
    // a late pick does not call into a destroyed model.
    std::weak_ptr<bool> alive = alive_;
    Deferred<void> done;
    lastRun_ = done;
    picking.onDone([this, picking, alive, done]() mutable {
        // A failed pick and a pick without a result both end up as no text; value_or flattens the
        // nested optional.
        const auto text = picking.error() ? std::nullopt : picking.get().value_or(std::nullopt);
        if (text && !alive.expired()) {
            importText(Q(*text));
            lastRun_.onDone([done]() mutable { done.complete(); });
            return;
        }
        done.complete();
    });
}

// Compares with the list on screen, without reading the document again.
QString NodesModel::renameError(const QString& text, const QString& current) const {
    std::vector<std::string> names;
    for (const auto& n : nodes_) names.push_back(n.toMap().value("name").toString().toStdString());
    return Q(NodeNameError(text.toStdString(), TakenNodeNames(names, current.toStdString())));
}

void NodesModel::rename(const QString& current, const QString& text) {
    // Trimming comes before the comparison: " A " for the node "A" becomes "A" and renames
    // nothing.
    const std::string name = common::trim(text.toStdString());
    if (name.empty() || name == current.toStdString()) return;
    run(container_->notifier<a::NodeProfileAction>(a::nodeProfileActionProvider)->renameNode(current.toStdString(), name));
}

void NodesModel::deleteNode(const QString& name) {
    // The callbacks capture the container instead of this, so a confirmed deletion still runs when
    // the page closes meanwhile; the container must outlive the question.
    auto* c = container_;
    Deferred<void> done;
    lastRun_ = done;
    auto asked = state::dialogs().showMessage(Msg().deleteTip(Msg().node()), Msg().tip());
    asked.onDone([asked, c, name = name.toStdString(), done]() mutable {
        // Only an explicit yes deletes; a failed or declined question just completes the
        // operation.
        if (asked.error() || !asked.get()) return done.complete();
        c->notifier<a::NodeProfileAction>(a::nodeProfileActionProvider)
            ->deleteNode(name)
            .onSettled([done](std::exception_ptr e) mutable {
                if (e) state::globalState().reportFailure(e, state::SafeRunOptions{});
                done.complete();
            });
    });
}

}  // namespace app::views::profiles
