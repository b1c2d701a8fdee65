/*
 * Backs the page that edits one profile: its name, URL, update interval and document. Setting the
 * id copies the stored profile into editable fields, and saving checks them and builds a new
 * record from them. An uploaded or edited document waits in memory until then and goes through the
 * core before the record is stored. Work that finishes later is published through lastRun_, and
 * its callbacks test a weak reference to alive_ before they touch the page. Closing is only
 * signalled, never done here.
 */
#include "app/views/profiles/edit_profile.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/models/common.h"
#include "app/models/core.h"
#include "app/providers/actions/actions.h"
#include "app/providers/config.h"
#include "app/providers/database.h"
#include "app/state/global_state.h"
#include "app/system/picker.h"
#include "app/views/common/relative_time.h"
#include "app/views/config/view_models.h"
#include "app/views/profiles/rules.h"
#include "app/views/profiles/texts.h"
#include "app_localizations.h"

namespace app::views::profiles {

namespace p = providers;
namespace a = providers::actions;
namespace fs = std::filesystem;
using common::Deferred;
using models::Profile;

namespace {


// The wait between closing the page and the download from a changed URL.
constexpr auto kDownloadDelay = std::chrono::milliseconds(300);

}  // namespace

// False means the failure has already been reported, so a caller only has to keep the page open.
bool StoreProfile(p::Container& container, const Profile& profile) {
    try {
        container.notifier<a::ProfilesAction>(a::profilesActionProvider)->putProfile(profile);
        return true;
    } catch (...) {
        state::globalState().reportFailure(std::current_exception(), state::SafeRunOptions{});
        return false;
    }
}

EditProfileModel::EditProfileModel(QObject* parent) : EditProfileModel(config::viewContainerOrDetached(), parent) {}

EditProfileModel::EditProfileModel(p::Container& container, QObject* parent)
    : QObject(parent), container_(&container) {}

EditProfileModel::~EditProfileModel() {
    *alive_ = false;
    // Leaving the page triggers the apply whether or not anything was saved, but not if no profile
    // was ever found.
    if (profile_) container_->notifier<a::SetupAction>(a::setupActionProvider)->autoApplyProfile();
}

QString EditProfileModel::profileId() const { return profile_ ? QString::number(profile_->id) : QString(); }

// The first id that finds a profile wins and later ones are ignored. Text that is no number, or an
// unknown id, changes nothing, so a later call can still succeed.
void EditProfileModel::setProfileId(const QString& id) {
    if (profile_) return;
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    if (!ok) return;
    profile_ = models::ProfilesExt::getProfile(container_->read(p::profilesProvider), n);
    if (!profile_) return;
    name_ = Q(profile_->label);
    url_ = Q(profile_->url);
    interval_ = Q(IntervalText(profile_->autoUpdateDuration));
    autoUpdate_ = profile_->autoUpdate;
    load();
    emit loaded();
    emit autoUpdateChanged();
}

void EditProfileModel::load() {
    try {
        const fs::path file = common::appPath().getProfilePath(profile_->id);
        // A profile without a file gets an empty one, so the page can show a size of 0 instead of
        // nothing.
        if (!fs::exists(file)) common::safeWriteAsBytes(file, {});
        if (const auto info = models::FileInfoFileExt::getFileInfo(file)) {
            fileSize_ = info->size;
            if (info->lastModified) fileTime_ = info->lastModified->micros;
        }
    } catch (...) {
        state::globalState().reportFailure(std::current_exception(), state::SafeRunOptions{});
    }
    // Sent after a failure too; the file details are then simply left out.
    emit fileInfoChanged();
}

void EditProfileModel::setAutoUpdate(bool on) {
    if (on == autoUpdate_) return;
    autoUpdate_ = on;
    emit autoUpdateChanged();
}

QVariantMap EditProfileModel::fileInfo() const {
    // No known size means the file details could not be read, and the empty map lets the page tell
    // that from an empty file.
    if (!fileSize_) return {};
    const std::string time =
        fileTime_ ? RelativeTimeText(*fileTime_, models::DateTime::now().micros) : Msg().unknown();
    return {{"size", Q(models::traffic(static_cast<double>(*fileSize_)).show())}, {"time", Q(time)}};
}

void EditProfileModel::setPendingDocument(std::string bytes) {
    // The size has to be taken before the bytes are moved away below. If the file's own details
    // never loaded, they stay absent here as well.
    if (fileSize_) {
        fileSize_ = static_cast<std::int64_t>(bytes.size());
        fileTime_ = models::DateTime::now().micros;
    }
    pendingDocument_ = std::move(bytes);
    emit fileInfoChanged();
}

void EditProfileModel::upload() {
    std::function<Deferred<std::optional<system::PickedFile>>()> pick = [] { return system::picker().pickerFile(); };
    auto picking = state::globalState().safeRun<std::optional<system::PickedFile>>(pick);
    std::weak_ptr<bool> alive = alive_;
    Deferred<void> done;
    // Published before the callback is attached, so a caller can wait on it even if the picker
    // answers at once.
    lastRun_ = done;
    picking.onDone([this, picking, alive, done]() mutable {
        // A failed pick, an empty answer and a cancelled choice all end up as no file, which
        // leaves an earlier pending document as it was.
        const auto picked = picking.error() ? std::nullopt : picking.get().value_or(std::nullopt);
        if (picked && !alive.expired()) {
            try {
                setPendingDocument(ReadUpload(picked->path));
            } catch (const common::MessageException& e) {
                state::dialogs().showNotifier(e.message(), enums::MessageLevel::error);
            }
        }
        done.complete();
    });
}

Deferred<void> EditProfileModel::store(Profile record) {
    auto profiles = container_->notifier<a::ProfilesAction>(a::profilesActionProvider);
    if (!pendingDocument_) {
        // Compared with the profile as it was opened. Only a changed URL starts a download; other
        // edits are just stored.
        const bool urlChanged = record.url != profile_->url;
        if (!StoreProfile(*container_, record)) return Deferred<void>::ready();
        if (urlChanged) {
            // Outlives the page: the download starts after it closed.
            container_->clock().schedule(kDownloadDelay, [profiles, record] {
                std::function<Deferred<bool>()> task = [profiles, record] {
                    Deferred<bool> out;
                    // Turns the outcome into a value or a failure that safeRun can wait for and
                    // report.
                    profiles->updateProfile(record).onSettled([out](std::exception_ptr e) mutable {
                        if (e) {
                            out.fail(e);
                        } else {
                            out.complete(true);
                        }
                    });
                    return out;
                };
                state::globalState().safeRun<bool>(task);
            });
        }
        emit closed();
        return Deferred<void>::ready();
    }
    core::CoreController* core = container_->read(a::coreHandlerProvider).controller;
    // The bytes are copied into the task, so replacing the pending document or closing the page
    // during the save does not affect it.
    std::function<Deferred<Profile>()> task = [record, core, bytes = *pendingDocument_]() -> Deferred<Profile> {
        if (!core) return Deferred<Profile>::failed(std::make_exception_ptr(common::MessageException("No core")));
        return a::ProfilesAction::saveFile(record, *core, bytes);
    };
    auto saving = state::globalState().safeRun<Profile>(task);
    std::weak_ptr<bool> alive = alive_;
    Deferred<void> done;
    auto* c = container_;
    saving.onDone([this, saving, alive, c, done]() mutable {
        // The record is stored even if the page has gone meanwhile, hence the container pointer
        // captured on its own. Only the lines that touch members check alive first. On failure the
        // pending document is kept for another try.
        if (!saving.error() && saving.get() && StoreProfile(*c, *saving.get())) {
            if (!alive.expired()) {
                pendingDocument_.reset();
                emit closed();
            }
        }
        done.complete();
    });
    return done;
}

void EditProfileModel::save() {
    // A finished run is set first, so whoever waits after a refused save, as back() does, is not
    // left with an older one.
    lastRun_ = Deferred<void>::ready();
    if (!profile_) return;
    const auto e = ValidateEditFields({name_.toStdString(), url_.toStdString(), interval_.toStdString(),
                                       subscription(), autoUpdate_});
    // The whole map is replaced, so messages of fields that have since been corrected disappear.
    errors_ = {{"name", Q(e.name)}, {"url", Q(e.url)}, {"interval", Q(e.interval)}};
    emit errorsChanged();
    if (!e.ok()) return;
    Profile record = profile_->copyWith({.label = name_.toStdString(),
                                         .url = url_.toStdString(),
                                         .autoUpdateDuration = IntervalOnSave(interval_.toStdString(),
                                                                              profile_->autoUpdateDuration),
                                         .autoUpdate = autoUpdate_});
    // With a URL and automatic updates on, the next update would replace the user's own document,
    // so the page asks first. Yes stores the record with updates off; no, or a failed question,
    // stores it as entered.
    if (pendingDocument_ && !record.url.empty() && record.autoUpdate) {
        std::weak_ptr<bool> alive = alive_;
        Deferred<void> done;
        lastRun_ = done;
        auto asked = state::dialogs().showMessage(Msg().profileHasUpdate(), Msg().tip());
        asked.onDone([this, asked, alive, record, done]() mutable {
            if (alive.expired()) return done.complete();
            Profile next = record;
            if (!asked.error() && asked.get()) next = record.copyWith({.autoUpdate = false});
            store(next).onDone([done]() mutable { done.complete(); });
        });
        return;
    }
    lastRun_ = store(record);
}

void EditProfileModel::back() {
    // Only a pending document brings up the question; changed fields alone do not.
    if (!pendingDocument_) {
        emit closed();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    Deferred<void> done;
    lastRun_ = done;
    auto asked = state::dialogs().showMessage(Msg().fileIsUpdate(), Msg().tip());
    asked.onDone([this, asked, alive, done]() mutable {
        if (alive.expired()) return done.complete();
        if (!asked.error() && asked.get()) {
            save();
            // save() has just replaced lastRun_, so this waits for the save itself. If the fields
            // are refused, the page stays open with their messages.
            lastRun_.onDone([done]() mutable { done.complete(); });
            return;
        }
        // Declining drops the document, and the file on disk remains as it was.
        pendingDocument_.reset();
        emit closed();
        done.complete();
    });
}

QString EditProfileModel::editorTitle() const {
    if (!profile_) return {};
    // A label of blanks counts as none: for "  " on profile 12 the title is "12".
    const QString label = Q(profile_->label).trimmed();
    return label.isEmpty() ? QString::number(profile_->id) : label;
}

QVariant EditProfileModel::documentText() {
    if (!profile_) return {};
    // The file is read once and later calls return the kept text, including an accepted edit that
    // is not on disk yet. An unreadable file gives a null value, unlike an empty one, which gives
    // empty text.
    if (!documentText_) {
        std::ifstream in(common::appPath().getProfilePath(profile_->id), std::ios::binary);
        if (!in) return {};
        std::ostringstream bytes;
        bytes << in.rdbuf();
        documentText_ = bytes.str();
    }
    return Q(*documentText_);
}

void EditProfileModel::saveEdit(const QString& text) {
    const std::string edited = text.toStdString();
    auto profiles = container_->notifier<a::ProfilesAction>(a::profilesActionProvider);
    std::function<Deferred<std::string>()> task = [profiles, edited] { return profiles->validateConfigWithData(edited); };
    auto checking = state::globalState().safeRun<std::string>(task, {.silence = false, .title = Msg().tip()});
    std::weak_ptr<bool> alive = alive_;
    Deferred<void> done;
    lastRun_ = done;
    checking.onDone([this, checking, alive, edited, done]() mutable {
        if (alive.expired()) return done.complete();
        // No answer (the check itself failed, shown already) lets the text through: Save checks
        // the pending document with the core again before it replaces the file.
        const std::string error = checking.error() ? std::string() : checking.get().value_or(std::string());
        // A non-empty answer is the core's complaint: the editor stays open and the pending
        // document is not touched.
        if (!error.empty()) {
            state::dialogs().showMessage(error, Msg().tip());
            return done.complete();
        }
        // The accepted text becomes the new baseline, so leaving the reopened editor without
        // further edits asks nothing.
        documentText_ = edited;
        setPendingDocument(edited);
        emit editorClosed();
        done.complete();
    });
}

void EditProfileModel::leaveEdit(const QString& text) {
    // An exact comparison with the baseline. If no text was ever loaded, the question is asked in
    // any case.
    if (documentText_ && text.toStdString() == *documentText_) {
        emit editorClosed();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    Deferred<void> done;
    lastRun_ = done;
    auto asked = state::dialogs().showMessage(Msg().hasCacheChange(), editorTitle().toStdString());
    asked.onDone([this, asked, alive, text, done]() mutable {
        if (alive.expired()) return done.complete();
        if (!asked.error() && asked.get()) {
            saveEdit(text);
            // Waits for the run that saveEdit() has just set. A refused text keeps the editor open
            // even though the user chose to save.
            lastRun_.onDone([done]() mutable { done.complete(); });
            return;
        }
        emit editorClosed();
        done.complete();
    });
}

}  // namespace app::views::profiles
