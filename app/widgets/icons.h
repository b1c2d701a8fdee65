#pragma once

// Icons from source texts (inline data URLs or file URLs through the download cache) and texts
// with emoji runs.

#include <QImage>
#include <QString>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace app::widgets {

// Decoded data-URL icons: at most 64 sources, the least recently used one dropped first, failed
// decodes remembered too. Shared by every icon of the app.
class DataUrlIconCache {
  public:
    static constexpr std::size_t kCapacity = 64;
    // The decoded bytes of a data URL, or nothing when its payload does not decode.
    std::optional<std::string> get(const std::string& src);
    std::size_t size() const { return order_.size(); }
    bool contains(const std::string& src) const { return index_.contains(src); }
    void clear();

  private:
    using Item = std::pair<std::string, std::optional<std::string>>;
    std::list<Item> order_;  // oldest first
    std::unordered_map<std::string, std::list<Item>::iterator> index_;
};
DataUrlIconCache& dataUrlIconCache();

// Larger decoded payloads are no icons; they are refused before an image decoder sees them.
constexpr std::size_t kMaxIconBytes = 8u << 20;

// The placeholder icon: this code point of the kit's own one-glyph font family "Icons".
constexpr char32_t kPlaceholderCodePoint = 0xE900;

// What a `CommonTargetIcon` draws for a source text.
struct TargetIconSource {
    enum class Kind { placeholder, image, url } kind = Kind::placeholder;
    QImage image;  // for `image`
    QString url;   // for `url`
};
TargetIconSource resolveTargetIcon(const QString& src);
// Decodes raster bytes (never SVG) into an image within Qt's allocation limit; a null image when
// they are none.
QImage decodeRasterIcon(const std::string& bytes);

// A run of text: plain, or an emoji sequence drawn with the emoji font.
struct TextSpan {
    QString text;
    bool emoji = false;
    bool operator==(const TextSpan&) const = default;
};
std::vector<TextSpan> spanOf(const QString& text);
// The spans as styled text for a QML `Text` (emoji runs in the "Twemoji" family).
QString emojiRichText(const QString& text);

// The download cache's file stream for one URL: the cached file first when there is one, then a
// fresh copy when there was none or it is out of date; `recorded` runs only after a download for
// a URL that had no cached copy. Failures deliver nothing.
class FileStreamSource {
  public:
    using Subscription = std::shared_ptr<void>;  // released: no more files
    virtual ~FileStreamSource() = default;
    virtual Subscription getFileStreamV2(const QString& url, std::function<void(QString file)> onFile,
                                         std::function<void()> recorded) = 0;
};
// The icon record writer that a first download calls.
using IconRecordWriter = std::function<void(const std::string& url)>;

}  // namespace app::widgets
