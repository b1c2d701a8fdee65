/*
 * Carries log lines from a source to the QML list and out to a saved file. A source's change
 * signal goes through the view-model's pacing to the feed, whose refresh takes a snapshot, lets
 * the controller work out the next state and moves the list model by the difference. Searching,
 * keywords, pausing and resuming enter at the controller and leave by the same path, so QML hears
 * of a change just when the state really differs. Export runs beside this: it takes its own
 * snapshot, encodes it in a background task and hands the text to the source's save.
 */
#include "app/views/logs/logs_view.h"

#include <QFutureWatcher>
#include <QGuiApplication>
#include <QQmlEngine>

#include <algorithm>
#include <fstream>

#include "app/common/log.h"
#include "app/common/paths.h"
#include "app/common/tasks.h"
#include "app/providers/app_state.h"
#include "app/providers/container.h"
#include "app/system/picker.h"
#include "app/widgets/polling.h"

namespace app::views::logs {

using models::Log;
using models::LogsState;

// ---- The controller ----

bool LogListController::replace(LogsState next) {
    // An equal state answers false, which lets LogsViewModel::apply skip both the model update and
    // the signal.
    if (next == value_) return false;
    value_ = std::move(next);
    return true;
}

bool LogListController::setLogs(const LogList& logs) {
    LogsState next = value_;
    // While following, the snapshot simply replaces the lines; while paused, the lines already
    // held are an input too.
    next.logs = value_.autoScrollToEnd ? logs : common::retainTrimmedHead(value_.logs, logs, kPausedCap);
    return replace(std::move(next));
}

bool LogListController::updateKeywords(const models::StrList& keywords) {
    LogsState next = value_;
    next.keywords = keywords;
    return replace(std::move(next));
}

bool LogListController::search(const std::string& query) {
    LogsState next = value_;
    next.query = query;
    return replace(std::move(next));
}

// Turns following off and leaves the lines as they are; resumeAutoScrollToEnd is the way back on.
bool LogListController::setAutoScrollToEnd() {
    LogsState next = value_;
    next.autoScrollToEnd = false;
    return replace(std::move(next));
}

// Lines and flag change in one step, so the view sees a single new state and never follows with
// the paused list.
bool LogListController::resumeAutoScrollToEnd(const LogList& logs) {
    LogsState next = value_;
    next.logs = logs;
    next.autoScrollToEnd = true;
    return replace(std::move(next));
}

// Finds the smallest drop that makes the rest of `before` a prefix of `after`. From [a, b, c] to
// [b, c, d, e] the match comes at dropped = 1 with two lines kept, so the step is {1, 2}. Except
// for an empty `after`, a step keeps at least one old line; LogLinesModel::show relies on that.
std::optional<LogListStep> stepBetween(const LogList& before, const LogList& after) {
    if (before.empty()) return LogListStep{0, after.size()};
    if (after.empty()) return LogListStep{before.size(), 0};
    // The newer list starts somewhere inside the older one and repeats its rest.
    for (std::size_t dropped = 0; dropped < before.size(); ++dropped) {
        if (!(before[dropped] == after[0])) continue;
        const std::size_t kept = before.size() - dropped;
        // A rest longer than `after` cannot be its prefix, and std::equal below would read past
        // the end of `after`.
        if (kept > after.size()) continue;
        if (std::equal(before.begin() + static_cast<std::ptrdiff_t>(dropped), before.end(), after.begin()))
            return LogListStep{dropped, after.size() - kept};
    }
    return std::nullopt;
}

QString displayPayload(const std::string& payload) {
    // The size is passed along, so a zero byte does not cut the text short; it becomes U+2400
    // below.
    QString text = QString::fromUtf8(payload.data(), static_cast<qsizetype>(payload.size()));
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if (u == u'\t' || u == u'\n') continue;
        // Adding the code to 0x2400 gives the symbol, so 0x1B becomes U+241B. DEL lies outside
        // that run and needs its own case. Each swap is one code unit for one, so the text keeps
        // its length.
        if (u < 0x20)
            c = QChar(char16_t(0x2400 + u));
        else if (u == 0x7f)
            c = QChar(char16_t(0x2421));
    }
    return text;
}

std::string exportText(const LogList& logs) { return common::encodeLogs(logs); }

// ---- Sources ----

struct ContainerLogSource::Subs {
    providers::Subscription logs, visible;
};

ContainerLogSource::ContainerLogSource(providers::Container& container, QObject* parent)
    : LogSource(parent), container_(container), subs_(std::make_unique<Subs>()) {
    subs_->logs = container_.listen<models::FixedList<Log>>(
        providers::logsProvider, [this](const auto&, const auto&) { emit changed(); });
    subs_->visible = container_.listen<bool>(
        providers::uiVisibleProvider, [this](const auto&, const auto&) { emit windowVisibleChanged(); });
}

// Defaulted here rather than in the header because unique_ptr needs the complete Subs to delete
// it.
ContainerLogSource::~ContainerLogSource() = default;

LogList ContainerLogSource::snapshot() const { return container_.read(providers::logsProvider).list(); }

bool ContainerLogSource::windowVisible() const { return container_.read(providers::uiVisibleProvider); }

// Writes the text to a temporary file first, then passes its path to the picker. Every failure on
// the way, thrown or reported by the picker, ends in the returned Deferred, so the caller has one
// place to look.
common::Deferred<bool> ContainerLogSource::save(const std::string& fileName, const std::string& text) {
    common::Deferred<bool> done;
    try {
        const auto path = common::appPath().tempFilePath();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        // Tested after close, since buffered bytes may be written only then and a full disk would
        // otherwise go unnoticed.
        if (!out) throw std::runtime_error("cannot write " + path.string());
        auto picked = system::picker().saveFileWithPath(fileName, path);
        picked.onDone([picked, done]() mutable {
            if (auto e = picked.error()) return done.fail(e);
            // A picker result without a value counts as not saved, which is an answer and not an
            // error.
            done.complete(picked.get().has_value());
        });
    } catch (...) {
        done.fail(std::current_exception());
    }
    return done;
}

RingLogSource::RingLogSource(QObject* parent) : LogSource(parent) {}

LogList RingLogSource::snapshot() const { return LogList(lines_.begin(), lines_.end()); }

void RingLogSource::setWindowVisible(bool v) {
    if (v == visible_) return;
    visible_ = v;
    emit windowVisibleChanged();
}

void RingLogSource::setCapacity(int n) {
    // At least 1: with a capacity of 0, add would call pop_front on an empty deque.
    capacity_ = static_cast<std::size_t>(std::max(1, n));
    while (lines_.size() > capacity_) lines_.pop_front();
    emit capacityChanged();
}

common::Deferred<bool> RingLogSource::save(const std::string& fileName, const std::string& text) {
    // A set error wins over saveAnswer_ and leaves the last saved name and text untouched.
    if (!saveError_.isEmpty())
        return common::Deferred<bool>::failed(
            std::make_exception_ptr(std::runtime_error(saveError_.toStdString())));
    savedName_ = QString::fromStdString(fileName);
    savedText_ = QString::fromStdString(text);
    emit savedChanged();
    return common::Deferred<bool>::ready(saveAnswer_);
}

void RingLogSource::add(Log line) {
    if (lines_.size() >= capacity_) lines_.pop_front();
    lines_.push_back(std::move(line));
    emit changed();
}

void RingLogSource::append(const QString& level, const QString& payload, const QString& dateTime) {
    Log line{
        .logLevel = enums::FromName<models::LogLevel>(level.toStdString()).value_or(models::LogLevel::info),
        .payload = payload.toStdString(),
        .dateTime = dateTime.isEmpty() ? models::logTimeText() : dateTime.toStdString()};
    add(std::move(line));
}

void RingLogSource::clear() {
    lines_.clear();
    emit changed();
}

void RingLogSource::appendMany(int count, const QString& level, int first) {
    // Emits `changed` once per line, so a large count sends the view-model a burst that
    // sourceChanged_ has to absorb.
    for (int i = 0; i < count; ++i) append(level, QStringLiteral("line %1").arg(first + i));
}

// ---- The list model ----

int LogLinesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant LogLinesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    // Rows run against the storage order: with 5 lines, row 0 reads index 4, the newest, and row 4
    // reads index 0.
    const Log& line = lines_[lines_.size() - 1 - static_cast<std::size_t>(index.row())];
    switch (role) {
        case PayloadRole:
            return displayPayload(line.payload);
        case LevelRole:
            return QString::fromUtf8(NameOf(line.logLevel).data(), NameOf(line.logLevel).size());
        case DateTimeRole:
            return QString::fromStdString(line.dateTime);
        default:
            return {};
    }
}

QHash<int, QByteArray> LogLinesModel::roleNames() const {
    return {{PayloadRole, "payload"}, {LevelRole, "level"}, {DateTimeRole, "dateTime"}};
}

// Tells the view which rows went and came, so rows that stay are not rebuilt. lines_ must change
// between each begin and end call, because rowCount reads it and has to agree with the announced
// rows.
void LogLinesModel::show(const LogList& lines) {
    if (lines.sameAs(lines_)) return;
    const auto step = stepBetween(lines_, lines);
    // The second test holds when a filled list becomes empty; that is a reset as well.
    if (!step || (step->dropped == lines_.size() && !lines_.empty())) {
        beginResetModel();
        lines_ = lines;
        endResetModel();
        return;
    }
    // Newest first: the oldest lines are the last rows, the new ones the first.
    const int n = static_cast<int>(lines_.size());
    if (step->dropped > 0) {
        // With 5 rows and 2 lines dropped, rows 3 and 4 go. This comes before the insert, which
        // would shift these row numbers.
        beginRemoveRows({}, n - static_cast<int>(step->dropped), n - 1);
        lines_ = LogList(lines_.begin() + static_cast<std::ptrdiff_t>(step->dropped), lines_.end());
        endRemoveRows();
    }
    if (step->added > 0) {
        beginInsertRows({}, 0, static_cast<int>(step->added) - 1);
        lines_ = lines;
        endInsertRows();
    }
    lines_ = lines;
}

// ---- The view-model ----

LogsViewModel::LogsViewModel(QObject* parent) : LogsViewModel(common::systemClock(), parent) {}

LogsViewModel::LogsViewModel(common::Clock& clock, QObject* parent) : QObject(parent), clock_(clock) {
    // Built before any connection is made, as the signal handlers use feed_ without a check.
    feed_ = std::make_unique<widgets::ActiveFeedMixin>(
        clock_, widgets::ActiveFeedMixin::Host{
                    .name = "_LogsViewState",
                    .feedVisible = [this] { return source_ != nullptr && source_->windowVisible(); },
                    .refreshFeed =
                        [this] {
                            // Only the feed's own refreshes count towards a stream.
                            lastRefresh_ = clock_.now();
                            refreshFeed();
                        }});
    if (qGuiApp) {
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState s) { feed_->setAppResumed(s == Qt::ApplicationActive); });
    }
}

// The export callback may outlive this object and tests the shared flag before touching it. The
// pending timer captures `this`, so it has to be cancelled.
LogsViewModel::~LogsViewModel() {
    *alive_ = false;
    if (hold_) clock_.cancel(hold_);
    feed_.reset();
}

void LogsViewModel::sourceChanged_() {
    // One held ask covers all changes until it fires, because the refresh reads the whole
    // snapshot.
    if (hold_) return;
    // The feed adds its own window after the ask, so that is taken off here. With a 300 ms window
    // and a refresh 200 ms ago, the ask waits 1000 - 300 - 200 = 500 ms; after 700 ms or more, or
    // with no refresh yet, it goes out at once.
    const common::Duration rest =
        lastRefresh_ ? kBusyRefresh - widgets::ActiveFeedMixin::kWindow - (clock_.now() - *lastRefresh_)
                     : common::Duration::zero();
    if (rest <= common::Duration::zero()) return feed_->requestFeedRefresh();
    hold_ = clock_.schedule(rest, [this] {
        // Zero means that no ask is held; cleared first so that the next change can start a new
        // hold.
        hold_ = 0;
        feed_->requestFeedRefresh();
    });
}

void LogsViewModel::releaseHold() {
    if (!hold_) return;
    clock_.cancel(hold_);
    hold_ = 0;
    feed_->requestFeedRefresh();
}

void LogsViewModel::setSource(LogSource* source) {
    if (source == source_) return;
    // Without this the old source would go on driving refreshes of the new one.
    if (source_) disconnect(source_, nullptr, this, nullptr);
    source_ = source;
    if (source_) {
        connect(source_, &LogSource::changed, this, [this] { sourceChanged_(); });
        connect(source_, &LogSource::windowVisibleChanged, this, [this] {
            releaseHold();
            feed_->syncFeedVisibility();
        });
        // The source is not owned, so its end must clear the pointer. The lines already shown
        // stay.
        connect(source_, &QObject::destroyed, this, [this] { setSource(nullptr); });
        // The lines gathered before the page opened show at once.
        refreshFeed();
    }
    emit sourceChanged();
}

QStringList LogsViewModel::keywords() const {
    QStringList out;
    for (const auto& k : controller_.value().keywords) out << QString::fromStdString(k);
    return out;
}

void LogsViewModel::setPageActive(bool active) {
    if (active == pageActive_) return;
    pageActive_ = active;
    releaseHold();
    feed_->setPageActive(active);
    emit pageActiveChanged();
}

// The model moves before the signal, since `count` is read from the model by whoever handles
// stateChanged.
void LogsViewModel::apply(bool changed) {
    if (!changed) return;
    model_.show(controller_.value().list());
    emit stateChanged();
}

void LogsViewModel::search(const QString& query) { apply(controller_.search(query.toStdString())); }

void LogsViewModel::updateKeywords(const QStringList& keywords) {
    std::vector<std::string> list;
    for (const auto& k : keywords) list.push_back(k.toStdString());
    apply(controller_.updateKeywords(models::StrList(std::move(list))));
}

void LogsViewModel::pause() { apply(controller_.setAutoScrollToEnd()); }

void LogsViewModel::resume() {
    // Without a source this empties the list.
    apply(controller_.resumeAutoScrollToEnd(source_ ? source_->snapshot() : LogList()));
}

void LogsViewModel::refreshFeed() {
    // A failure reaches the feed, which logs it; the list keeps its content.
    if (source_) apply(controller_.setLogs(source_->snapshot()));
}

QString LogsViewModel::dateTimeAt(double f) const {
    const LogList& shown = model_.lines();
    // Returning here also keeps size() - 1 below from wrapping around.
    if (shown.empty()) return {};
    const double clamped = std::clamp(f, 0.0, 1.0);
    // With 5 lines, f = 0.5 gives row 2 and f = 1 gives row 4, which is the oldest line at index
    // 0.
    const auto row = static_cast<std::size_t>(std::llround(clamped * static_cast<double>(shown.size() - 1)));
    return QString::fromStdString(shown[shown.size() - 1 - row].dateTime);
}

void LogsViewModel::exportLogs() {
    if (!source_ || exporting_) return;
    exporting_ = true;
    emit exportingChanged();
    auto alive = alive_;
    // Shared end of success and failure. A value means the save gave an answer, even "not saved";
    // none means an error. exporting_ is cleared before the result signals, so their handlers can
    // start another export.
    auto finish = [this, alive](std::optional<bool> saved, QString error) {
        if (!*alive) return;
        exporting_ = false;
        emit exportingChanged();
        if (saved)
            emit exported(*saved);
        else {
            common::commonPrint.log("exportLogs ===> " + error.toStdString(), models::LogLevel::warning);
            emit exportFailed(error);
        }
    };
    // The whole ring, not the filtered list; encoded off the UI thread.
    const LogList ring = source_->snapshot();
    auto* watcher = new QFutureWatcher<std::string>(this);
    // Connected before setFuture, so that a task which ends quickly is not missed.
    connect(watcher, &QFutureWatcher<std::string>::finished, this, [this, watcher, finish] {
        watcher->deleteLater();
        std::string text;
        try {
            // result() rethrows what the encoding task threw.
            text = watcher->result();
        } catch (const std::exception& e) {
            finish(std::nullopt, QString::fromStdString(e.what()));
            return;
        }
        // The source may have been destroyed or unset while the text was being encoded.
        if (!source_) return finish(std::nullopt, QStringLiteral("no log source"));
        auto saved = source_->save(common::logFileName(), text);
        // The callback keeps its own copy of the Deferred and checks the error before it reads the
        // value.
        saved.onDone([saved, finish] {
            if (auto e = saved.error())
                return finish(std::nullopt, QString::fromStdString(common::compactError(e)));
            finish(saved.get(), {});
        });
    });
    watcher->setFuture(common::encodeLogsTask(ring));
}

void registerQmlTypes() {
    // LogSource is abstract, so QML can name it as a property type but not create one.
    // Registration has to come before any QML that imports this module is loaded.
    qmlRegisterUncreatableType<LogSource>("ZelkVarnel.Logs", 1, 0, "LogSource", "a source comes from C++");
    qmlRegisterType<RingLogSource>("ZelkVarnel.Logs", 1, 0, "RingLogSource");
    qmlRegisterType<LogsViewModel>("ZelkVarnel.Logs", 1, 0, "LogsViewModel");
}

}  // namespace app::views::logs
