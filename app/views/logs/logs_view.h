#pragma once

// The logs page's state: `LogListController` holds what the page shows (the lines, the level
// keywords, the query, whether it follows the newest line) and decides every change; the
// `LogsViewModel` feeds it from a `LogSource` at most once per 300 ms while the page can be seen
// and hands QML the filtered lines, newest first.

#include <QAbstractListModel>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/clock.h"
#include "app/common/deferred.h"
#include "app/models/app.h"
#include "app/models/core.h"

namespace app::providers {
class Container;
}
namespace app::widgets {
class ActiveFeedMixin;
}

namespace app::views::logs {

using LogList = common::List<models::Log>;

// The lines a paused page keeps at most; the ring itself holds fewer.
inline constexpr std::size_t kPausedCap = 10000;

class LogListController {
  public:
    const models::LogsState& value() const { return value_; }
    // Each answers whether the value changed.
    bool setLogs(const LogList& logs);
    bool updateKeywords(const models::StrList& keywords);
    bool search(const std::string& query);
    bool setAutoScrollToEnd();
    bool resumeAutoScrollToEnd(const LogList& logs);

  private:
    bool replace(models::LogsState next);
    models::LogsState value_{};
};

// How a newer list of lines continues an older one: `dropped` lines gone from the oldest end and
// `added` new ones at the newest end; none when the newer list is no such continuation.
struct LogListStep {
    std::size_t dropped = 0;
    std::size_t added = 0;
};
std::optional<LogListStep> stepBetween(const LogList& before, const LogList& after);

// A payload as a row shows it: control characters other than tab and line feed become visible
// symbols (U+2400 and on, U+2421 for DEL), so no byte of a line can upset the text layout.
QString displayPayload(const std::string& payload);

// The "Log(...)" lines of the whole ring, joined by "\n", as the exported file holds them.
std::string exportText(const LogList& logs);

// Where the page reads its lines. `save` offers the exported text under a file name and answers
// whether the user saved it.
class LogSource : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool windowVisible READ windowVisible NOTIFY windowVisibleChanged)

  public:
    using QObject::QObject;
    virtual LogList snapshot() const = 0;
    virtual bool windowVisible() const { return true; }
    virtual common::Deferred<bool> save(const std::string& fileName, const std::string& text) = 0;

  signals:
    // One per appended line, or per batch.
    void changed();
    void windowVisibleChanged();
};

// The app's log ring and window flag from the state container; export through the save picker.
class ContainerLogSource : public LogSource {
    Q_OBJECT

  public:
    ContainerLogSource(providers::Container& container, QObject* parent = nullptr);
    ~ContainerLogSource() override;
    LogList snapshot() const override;
    bool windowVisible() const override;
    common::Deferred<bool> save(const std::string& fileName, const std::string& text) override;

  private:
    struct Subs;
    providers::Container& container_;
    std::unique_ptr<Subs> subs_;
};

// A ring of its own, filled from QML or C++: the gallery's and the view tests' source. `save`
// keeps the last offered file instead of asking.
class RingLogSource : public LogSource {
    Q_OBJECT
    Q_PROPERTY(int capacity READ capacity WRITE setCapacity NOTIFY capacityChanged)
    Q_PROPERTY(bool visibleFlag READ windowVisible WRITE setWindowVisible NOTIFY windowVisibleChanged)
    Q_PROPERTY(QString savedName READ savedName NOTIFY savedChanged)
    Q_PROPERTY(QString savedText READ savedText NOTIFY savedChanged)
    Q_PROPERTY(bool saveAnswer MEMBER saveAnswer_)
    Q_PROPERTY(QString saveError MEMBER saveError_)

  public:
    explicit RingLogSource(QObject* parent = nullptr);
    LogList snapshot() const override;
    bool windowVisible() const override { return visible_; }
    void setWindowVisible(bool v);
    common::Deferred<bool> save(const std::string& fileName, const std::string& text) override;
    int capacity() const { return static_cast<int>(capacity_); }
    void setCapacity(int n);
    QString savedName() const { return savedName_; }
    QString savedText() const { return savedText_; }

    void add(models::Log line);
    // `level` by name ("debug" ... "silent"); an unknown name is info.
    Q_INVOKABLE void append(const QString& level, const QString& payload, const QString& dateTime = {});
    // `count` lines "line <first + i>" of the level.
    Q_INVOKABLE void appendMany(int count, const QString& level = QStringLiteral("info"), int first = 0);
    Q_INVOKABLE void clear();

  signals:
    void capacityChanged();
    void savedChanged();

  private:
    std::size_t capacity_ = models::AppState::kLogsCapacity;
    std::deque<models::Log> lines_;
    bool visible_ = true;
    QString savedName_, savedText_;
    bool saveAnswer_ = true;
    QString saveError_;
};

// The shown lines, newest first.
class LogLinesModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Role { PayloadRole = Qt::UserRole + 1, LevelRole, DateTimeRole };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    // Moves to `lines` (oldest first) with inserts and removals where it continues the old list.
    void show(const LogList& lines);
    const LogList& lines() const { return lines_; }

  private:
    LogList lines_;
};

class LogsViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(app::views::logs::LogSource* source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QAbstractItemModel* lines READ lines CONSTANT)
    Q_PROPERTY(QStringList keywords READ keywords NOTIFY stateChanged)
    Q_PROPERTY(QString query READ query NOTIFY stateChanged)
    Q_PROPERTY(bool autoScrollToEnd READ autoScrollToEnd NOTIFY stateChanged)
    Q_PROPERTY(int count READ count NOTIFY stateChanged)
    Q_PROPERTY(bool pageActive READ pageActive WRITE setPageActive NOTIFY pageActiveChanged)
    Q_PROPERTY(bool exporting READ exporting NOTIFY exportingChanged)

  public:
    // While lines keep coming the shown list moves at most once in this while: each move redraws
    // the page. A line after a quiet spell still shows after the feed's own 300 ms.
    static constexpr std::chrono::milliseconds kBusyRefresh{1000};
    explicit LogsViewModel(QObject* parent = nullptr);
    // Tests drive the feed's 300 ms window with their own clock.
    LogsViewModel(common::Clock& clock, QObject* parent = nullptr);
    ~LogsViewModel() override;

    LogSource* source() const { return source_; }
    void setSource(LogSource* source);
    QAbstractItemModel* lines() { return &model_; }
    QStringList keywords() const;
    QString query() const { return QString::fromStdString(controller_.value().query); }
    bool autoScrollToEnd() const { return controller_.value().autoScrollToEnd; }
    int count() const { return model_.rowCount(); }
    bool pageActive() const { return pageActive_; }
    void setPageActive(bool active);
    bool exporting() const { return exporting_; }
    const LogListController& controller() const { return controller_; }

    Q_INVOKABLE void search(const QString& query);
    Q_INVOKABLE void updateKeywords(const QStringList& keywords);
    Q_INVOKABLE void pause();
    Q_INVOKABLE void resume();
    // The time text of the shown line at relative position `f` (0 newest .. 1 oldest).
    Q_INVOKABLE QString dateTimeAt(double f) const;
    // Writes the whole ring through the source's save; `exported(saved)` or `exportFailed(error)`.
    Q_INVOKABLE void exportLogs();
    // Reads the source now (the feed's refresh).
    Q_INVOKABLE void refreshFeed();

  signals:
    void sourceChanged();
    void stateChanged();
    void pageActiveChanged();
    void exportingChanged();
    void exported(bool saved);
    void exportFailed(const QString& error);

  private:
    void apply(bool changed);
    // The source changed: asks the feed for a refresh, or holds the ask until `kBusyRefresh` has
    // passed since the feed's last one.
    void sourceChanged_();
    // Hands a held ask to the feed now: a page shown again shows what came at once.
    void releaseHold();
    common::Clock& clock_;
    std::optional<common::TimePoint> lastRefresh_;
    common::Clock::TimerId hold_ = 0;
    LogSource* source_ = nullptr;
    LogListController controller_;
    LogLinesModel model_;
    std::unique_ptr<widgets::ActiveFeedMixin> feed_;
    bool pageActive_ = true;
    bool exporting_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// "ZelkVarnel.Logs": LogsViewModel, RingLogSource and the uncreatable LogSource.
void registerQmlTypes();

}  // namespace app::views::logs
