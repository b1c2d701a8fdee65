#pragma once

// The geodata and backup screens' view-models: QObjects over the app state and the actions. The
// pages read their rows from them and hand every user choice back; what is stored, and what the
// core or the WebDAV server is asked, is decided here.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/dav.h"
#include "app/common/deferred.h"
#include "app/models/common.h"
#include "app/models/varnel_config.h"
#include "app/providers/container.h"

namespace app::views::tools {

// The geodata page: the two options and one row per resource.
class ResourcesModel : public QObject {
    Q_OBJECT
    // One more on every change the page shows; bindings read it to follow.
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool autoUpdate READ autoUpdate NOTIFY changed)
    Q_PROPERTY(QString intervalText READ intervalText NOTIFY changed)
    Q_PROPERTY(QString interval READ interval NOTIFY changed)
    Q_PROPERTY(QStringList resources READ resources CONSTANT)

  public:
    explicit ResourcesModel(QObject* parent = nullptr);
    ResourcesModel(providers::Container& container, QObject* parent = nullptr);
    ~ResourcesModel() override;

    int revision() const { return revision_; }
    bool autoUpdate() const;
    QString intervalText() const;
    QString interval() const;
    QStringList resources() const;

    Q_INVOKABLE void setAutoUpdate(bool on);
    Q_INVOKABLE QString validateInterval(const QString& text) const;
    // Stores the interval when the text is one; false (nothing written) otherwise.
    Q_INVOKABLE bool submitInterval(const QString& text);

    // A row: name, url, defaultUrl, updating, exists, size and age texts.
    Q_INVOKABLE QVariantMap resource(const QString& name) const;
    Q_INVOKABLE QString validateUrl(const QString& text) const;
    // Stores a changed address; unchanged, nothing. A refused one is shown titled with the name.
    Q_INVOKABLE void submitUrl(const QString& name, const QString& text);
    // Asks the core to update the file; a failure is shown titled "Tip".
    Q_INVOKABLE void sync(const QString& name);
    // Reads the file's size and time again.
    Q_INVOKABLE void refresh(const QString& name);

    std::optional<models::FileInfo> fileInfo(models::GeoResource r) const;

  signals:
    void changed();

  private:
    void follow();
    void read(models::GeoResource r);
    void bump();
    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    std::map<models::GeoResource, std::optional<models::FileInfo>> info_;
    int revision_ = 0;
};

// Whether the bound WebDAV server answers: the newest check's answer only, none once disposed.
class DavConnectionController {
  public:
    enum class State { checking, reachable, unreachable };
    using Ping = std::function<common::Deferred<bool>(common::DAVClient&)>;
    explicit DavConnectionController(std::function<void()> onChange, Ping ping = {});
    ~DavConnectionController();

    void update(const std::optional<models::DAVProps>& props);
    void dispose();
    State state() const { return state_; }
    common::DAVClient* client() const { return client_.get(); }
    std::shared_ptr<common::DAVClient> sharedClient() const { return client_; }

  private:
    std::function<void()> onChange_;
    Ping ping_;
    std::shared_ptr<common::DAVClient> client_;
    std::optional<models::DAVProps> last_;
    bool updated_ = false;
    std::uint64_t generation_ = 0;
    std::shared_ptr<bool> disposed_ = std::make_shared<bool>(false);
    State state_ = State::unreachable;
};

// The backup and restore screen.
class BackupModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int revision READ revision NOTIFY changed)
    Q_PROPERTY(bool hasDav READ hasDav NOTIFY changed)
    Q_PROPERTY(QVariantMap dav READ dav NOTIFY changed)
    // "checking", "reachable" or "unreachable".
    Q_PROPERTY(QString connection READ connection NOTIFY connectionChanged)
    Q_PROPERTY(QString strategy READ strategy NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

  public:
    // The system's save and open dialogs; tests give their own.
    struct Pickers {
        // Saves the file under a place the user picks; true when saved.
        std::function<common::Deferred<bool>(std::string name, std::filesystem::path file)> save;
        // The picked file's path; none when cancelled.
        std::function<common::Deferred<std::optional<std::filesystem::path>>()> open;
    };

    explicit BackupModel(QObject* parent = nullptr);
    BackupModel(providers::Container& container, QObject* parent = nullptr);
    ~BackupModel() override;
    void setPickers(Pickers pickers) { pickers_ = std::move(pickers); }
    void setPing(DavConnectionController::Ping ping);

    int revision() const { return revision_; }
    bool hasDav() const;
    QVariantMap dav() const;
    QString connection() const;
    QString strategy() const;
    // While a backup or restore runs, here or on another screen (at least a second).
    bool busy() const;

    Q_INVOKABLE QString validateAddress(const QString& text) const;
    Q_INVOKABLE QString validateAccount(const QString& text) const;
    Q_INVOKABLE QString validatePassword(const QString& text) const;
    // Stores the account when all three fields pass; false (nothing written) otherwise.
    Q_INVOKABLE bool submitDav(const QString& uri, const QString& user, const QString& password);
    Q_INVOKABLE void deleteDav();
    Q_INVOKABLE void setFileName(const QString& text);
    Q_INVOKABLE QVariantList strategies() const;
    Q_INVOKABLE void setStrategy(const QString& name);

    // Each ends with `done(operation, ok)`; success and failure are shown through the app's dialogs.
    Q_INVOKABLE void backupToDav();
    Q_INVOKABLE void backupToFile();
    // `option` "onlyProfiles" or "all".
    Q_INVOKABLE void restoreFromDav(const QString& option);
    Q_INVOKABLE void restoreFromFile(const QString& option);

  signals:
    void changed();
    void connectionChanged();
    void busyChanged();
    void done(const QString& operation, bool ok);

  private:
    void runBackup(std::function<common::Deferred<bool>(std::filesystem::path)> consumer);
    void runRestore(std::function<common::Deferred<bool>()> fetch, const QString& option);
    void finish(const std::string& operation, const std::optional<bool>& result, const std::string& message);
    providers::Container* container_;
    std::vector<providers::Subscription> subs_;
    std::unique_ptr<DavConnectionController> connection_;
    Pickers pickers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int revision_ = 0;
};

// Module "ZelkVarnel.Tools" 1.0: the view-models above.
void registerQmlTypes();

}  // namespace app::views::tools
