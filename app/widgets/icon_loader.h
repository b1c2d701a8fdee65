#pragma once

// Icons from URLs: the download cache's file stream (a stand-in over HTTP until the app's own
// cache manager serves it) and the loader behind `ImageCacheWidget`, which records each icon URL
// downloaded for the first time.

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/widgets/icons.h"

namespace app::widgets {

// Files kept under one directory, named by the URL's digest, each valid for 30 days after its
// download (the time beside it in "<digest>.until"). A cached copy is delivered first; a missing or
// expired one is downloaded once however many subscribers wait for it, and the new copy replaces it.
// When the application ends its loop the downloads end and the manager goes (the app keeps its
// source past the application object, and the manager's thread must not); cached copies are still
// delivered after that.
class HttpFileStreamSource : public FileStreamSource {
  public:
    static constexpr qint64 kValidDays = 30;
    explicit HttpFileStreamSource(QString cacheDir, std::function<QDateTime()> now = &QDateTime::currentDateTimeUtc);
    ~HttpFileStreamSource() override;
    Subscription getFileStreamV2(const QString& url, std::function<void(QString file)> onFile,
                                 std::function<void()> recorded) override;
    int requests() const { return requests_; }
    QString pathOf(const QString& url) const;

  private:
    struct Listener {
        std::function<void(QString)> onFile;
        std::function<void()> recorded;  // run after a first download only
    };
    bool isCurrent(const QString& path) const;
    struct Download;
    // The context of the callbacks, which go with the source.
    QObject context_;
    // Null once the application ended its loop.
    std::unique_ptr<QNetworkAccessManager> nam_ = std::make_unique<QNetworkAccessManager>();
    QString dir_;
    std::function<QDateTime()> now_;
    std::map<QString, std::shared_ptr<Download>> inFlight_;
    int requests_ = 0;
};

// The process's icon file source and record writer (both set by the app at start-up; tests set
// their own).
FileStreamSource* iconFileSource();
void setIconFileSource(FileStreamSource* source);
void setIconRecordWriter(IconRecordWriter writer);

// Loads `url` through the file source: `file` becomes each file the stream delivers while the
// loader lives; a changed URL drops the old subscription first.
class ImageCacheLoader : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
    Q_PROPERTY(QString file READ file NOTIFY fileChanged)
    Q_PROPERTY(bool isSvg READ isSvg NOTIFY urlChanged)
  public:
    using QObject::QObject;
    QString url() const { return url_; }
    void setUrl(const QString& url);
    QString file() const { return file_; }
    bool isSvg() const;

  signals:
    void urlChanged();
    void fileChanged();

  private:
    void load();
    QString url_;
    QString file_;
    FileStreamSource::Subscription subscription_;
};

}  // namespace app::widgets
