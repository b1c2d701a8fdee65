#pragma once

// The edit page's view-model: the name, a subscription's URL and automatic update, and a
// replacement document from an upload that is pending until Save; Save validates the fields, lets
// the core check a pending document before it replaces the file, asks before turning off auto
// update, and stores the record; a changed URL downloads 300 ms after the page closed. When the
// model goes, the current profile is applied again.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <string>

#include "app/common/deferred.h"
#include "app/models/profile.h"
#include "app/providers/container.h"

namespace app::views::profiles {

// `putProfile` with its failure (a label whose copy number overflows) reported, not thrown into
// the caller's event handler; false when nothing was stored.
bool StoreProfile(providers::Container& container, const models::Profile& profile);

class EditProfileModel : public QObject {
    Q_OBJECT
    // The profile to edit, by id; set once.
    Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY loaded)
    Q_PROPERTY(bool subscription READ subscription NOTIFY loaded)
    Q_PROPERTY(QString name MEMBER name_ NOTIFY loaded)
    Q_PROPERTY(QString url MEMBER url_ NOTIFY loaded)
    Q_PROPERTY(QString interval MEMBER interval_ NOTIFY loaded)
    Q_PROPERTY(bool autoUpdate READ autoUpdate WRITE setAutoUpdate NOTIFY autoUpdateChanged)
    // {name, url, interval}: the messages of the last Save.
    Q_PROPERTY(QVariantMap errors READ errors NOTIFY errorsChanged)
    // {size, time} of the document, or empty while unknown.
    Q_PROPERTY(QVariantMap fileInfo READ fileInfo NOTIFY fileInfoChanged)
    Q_PROPERTY(bool pending READ pending NOTIFY fileInfoChanged)
    // The editor's title: the profile's label, or its id when the label is blank.
    Q_PROPERTY(QString editorTitle READ editorTitle NOTIFY loaded)

  public:
    explicit EditProfileModel(QObject* parent = nullptr);
    EditProfileModel(providers::Container& container, QObject* parent = nullptr);
    ~EditProfileModel() override;

    QString profileId() const;
    void setProfileId(const QString& id);
    bool subscription() const { return profile_ && !profile_->url.empty(); }
    bool autoUpdate() const { return autoUpdate_; }
    void setAutoUpdate(bool on);
    QVariantMap errors() const { return errors_; }
    QVariantMap fileInfo() const;
    bool pending() const { return pendingDocument_.has_value(); }

    // Picks a file; its bytes become the pending document (checked on Save).
    Q_INVOKABLE void upload();
    Q_INVOKABLE void save();
    // Back: closes at once without a pending document, else asks first.
    Q_INVOKABLE void back();

    QString editorTitle() const;
    // The text the editor opens with: the document file's, read once, then the last accepted
    // edit; null when there is no file to read.
    Q_INVOKABLE QVariant documentText();
    // The editor's save: the core checks the text; its error shows titled "Tip" and the editor
    // stays, else the text becomes the pending document and `editorClosed` ends the editor.
    Q_INVOKABLE void saveEdit(const QString& text);
    // The editor's leave: an unchanged text closes it; else "Cache the changes?" under the
    // editor's title; Confirm saves as above, anything else closes and drops the edit.
    Q_INVOKABLE void leaveEdit(const QString& text);

    // For tests: the pending document set directly, and the last operation.
    void setPendingDocument(std::string bytes);
    common::Deferred<void> lastRun() const { return lastRun_; }

  signals:
    void loaded();
    void autoUpdateChanged();
    void errorsChanged();
    void fileInfoChanged();
    // The page closes.
    void closed();
    // The document editor closes.
    void editorClosed();

  private:
    void load();
    common::Deferred<void> store(models::Profile record);

    providers::Container* container_;
    std::optional<models::Profile> profile_;
    QString name_, url_, interval_;
    bool autoUpdate_ = false;
    QVariantMap errors_;
    std::optional<std::int64_t> fileSize_;
    std::optional<std::int64_t> fileTime_;  // microseconds since 1970
    std::optional<std::string> pendingDocument_;
    std::optional<std::string> documentText_;
    common::Deferred<void> lastRun_ = common::Deferred<void>::ready();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app::views::profiles
