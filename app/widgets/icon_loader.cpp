/*
 * Fetches icon files over HTTP into a directory cache and feeds them to loaders that expose the
 * current file to QML. A loader hands its callbacks to the process-wide source and keeps the
 * returned subscription, which is what keeps those callbacks alive. The source answers from disk
 * on a later event loop turn, from the network, or from both when the copy has expired. Everything
 * runs through the event loop, so without a running loop nothing is delivered.
 */
#include "app/widgets/icon_loader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QNetworkReply>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

#include "app/common/log.h"
#include "app/common/strings.h"

namespace app::widgets {

// Holds its subscribers weakly: dropping a subscription silences its callbacks, while the transfer
// goes on and still fills the cache.
struct HttpFileStreamSource::Download {
    std::vector<std::weak_ptr<Listener>> listeners;
};

HttpFileStreamSource::HttpFileStreamSource(QString cacheDir, std::function<QDateTime()> now)
    : dir_(std::move(cacheDir)), now_(std::move(now)) {
    QDir().mkpath(dir_);
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QObject::connect(app, &QCoreApplication::aboutToQuit, &context_, [this] {
            // Deleting the manager ends its thread, and the replies with it.
            inFlight_.clear();
            // The entries are already gone, so a finished handler run during this teardown finds
            // none and returns without writing. Later misses see the null manager and ask nothing.
            nam_.reset();
        });
    }
}

HttpFileStreamSource::~HttpFileStreamSource() = default;

QString HttpFileStreamSource::pathOf(const QString& url) const {
    // The hex digest turns a URL of any length and characters into a flat file name.
    return QDir(dir_).filePath(QString::fromLatin1(QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex()));
}

namespace {
QString untilPath(const QString& path) { return path + QStringLiteral(".until"); }
}  // namespace

// A copy without a readable time is out of date.
bool HttpFileStreamSource::isCurrent(const QString& path) const {
    QFile f(untilPath(path));
    if (!f.open(QIODevice::ReadOnly)) return false;
    bool ok = false;
    // The stamp is decimal milliseconds since the epoch, and the stated millisecond itself still
    // counts as current.
    const qint64 until = f.read(32).trimmed().toLongLong(&ok);
    return ok && now_().toMSecsSinceEpoch() <= until;
}

FileStreamSource::Subscription HttpFileStreamSource::getFileStreamV2(const QString& url,
                                                                     std::function<void(QString)> onFile,
                                                                     std::function<void()> recorded) {
    const QString path = pathOf(url);
    const bool cached = QFile::exists(path);
    // A copy on disk, even an expired one, means the URL was downloaded before, so its refresh
    // carries no record callback.
    auto listener = std::make_shared<Listener>(Listener{std::move(onFile), cached ? nullptr : std::move(recorded)});
    if (cached) {
        // Delivered on the next turn, as a stream would.
        std::weak_ptr<Listener> weak = listener;
        QTimer::singleShot(0, &context_, [weak, path] {
            if (auto l = weak.lock()) l->onFile(path);
        });
        if (isCurrent(path)) return listener;
    }
    if (!nam_) return listener;
    // Indexing creates a null entry for a URL not yet in flight. That null marks the first
    // subscriber, who starts the request; later ones only join the list.
    auto& download = inFlight_[url];
    const bool start = !download;
    if (start) download = std::make_shared<Download>();
    download->listeners.push_back(listener);
    if (!start) return listener;
    ++requests_;
    QNetworkReply* reply = nam_->get(QNetworkRequest(QUrl(url)));
    QObject::connect(reply, &QNetworkReply::finished, nam_.get(), [this, reply, url, path] {
        reply->deleteLater();
        auto it = inFlight_.find(url);
        if (it == inFlight_.end()) return;
        const std::shared_ptr<Download> d = it->second;
        // The entry goes before the callbacks run, so a listener that subscribes to the same URL
        // again from its callback does not join a finished download. The local pointer keeps the
        // list alive meanwhile.
        inFlight_.erase(it);
        auto failed = [&url](const QString& error) {
            common::commonPrint.log(
                "CacheManager: Failed to download file from " + url.toStdString() + ": " + error.toStdString(),
                enums::LogLevel::debug);
        };
        if (reply->error() != QNetworkReply::NoError) return failed(reply->errorString());
        // QSaveFile replaces the target only on commit, so a failed write leaves an expired copy
        // as it was.
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(reply->readAll()) < 0 || !out.commit())
            return failed(out.errorString());
        // Validity counts from the end of the download: finished on 1 March, the copy is current
        // through the same time on 31 March.
        const qint64 until = now_().addDays(kValidDays).toMSecsSinceEpoch();
        QSaveFile stamp(untilPath(path));
        // Without its time the copy is only fetched again next time.
        if (stamp.open(QIODevice::WriteOnly)) {
            stamp.write(QByteArray::number(until));
            stamp.commit();
        }
        for (const auto& weak : d->listeners) {
            // The locked pointer holds the listener through both calls, even if onFile drops the
            // subscription.
            if (auto l = weak.lock()) {
                l->onFile(path);
                if (l->recorded) l->recorded();
            }
        }
    });
    return listener;
}

namespace {
FileStreamSource* gSource = nullptr;
IconRecordWriter gWriter;
}  // namespace

FileStreamSource* iconFileSource() { return gSource; }
void setIconFileSource(FileStreamSource* source) { gSource = source; }
void setIconRecordWriter(IconRecordWriter writer) { gWriter = std::move(writer); }

bool ImageCacheLoader::isSvg() const { return common::isSvg(url_.toStdString()); }

void ImageCacheLoader::setUrl(const QString& url) {
    if (url == url_) return;
    url_ = url;
    emit urlChanged();
    load();
}

void ImageCacheLoader::load() {
    // Cleared before the new request, so the old URL's icon does not stay up while the new one
    // loads or after it fails.
    if (!file_.isEmpty()) {
        file_.clear();
        emit fileChanged();
    }
    subscription_.reset();  // a late file of the old URL cannot replace the new one
    if (url_.isEmpty()) return;
    const QString scheme = QUrl(url_).scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        common::commonPrint.log("not an icon URL: " + url_.toStdString(), enums::LogLevel::debug);
        return;
    }
    if (!gSource) return;
    const std::string url = url_.toStdString();
    subscription_ = gSource->getFileStreamV2(
        url_,
        [this](QString file) {
            file_ = std::move(file);
            emit fileChanged();
        },
        [url] {
            // Runs once per waiting loader, so several loaders sharing one first download call the
            // writer repeatedly with the same URL. The writer is looked up at that moment, not at
            // subscription.
            common::commonPrint.log("The icon has been recorded: " + url);
            if (gWriter) gWriter(url);
        });
}

}  // namespace app::widgets
