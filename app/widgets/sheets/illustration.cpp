/*
 * Loads an SVG as text, swaps its fixed colours for the item's current ones and paints the result.
 * setSource reads the file once and keeps the raw bytes, so a colour change only needs reload to
 * recolour them and build a new renderer. paint draws whatever renderer reload left behind, or
 * nothing.
 */
#include "app/widgets/sheets/illustration.h"

#include <QFile>
#include <QLoggingCategory>
#include <QPainter>
#include <QSvgRenderer>
#include <array>

namespace app::widgets::sheets {

namespace {

Q_LOGGING_CATEGORY(lcIllustration, "zv.widgets.illustration")

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The name already starts with '#' and carries no alpha, so it can stand in for the whole matched
// token.
QByteArray hexOf(const QColor& c) { return c.name(QColor::HexRgb).toLatin1(); }

}  // namespace

QByteArray recolourSvg(const QByteArray& svg, const IllustrationColors& colors) {
    // Keys are upper case without '#', to match the normalised digits below.
    const std::array<std::pair<const char*, QColor>, 4> map{{{"6750A4", colors.primary},
                                                            {"C4C7C5", colors.outlineVariant},
                                                            {"E8DEF8", colors.secondaryContainer},
                                                            {"FDF7FF", colors.surface}}};
    QByteArray out;
    out.reserve(svg.size());
    const qsizetype n = svg.size();
    qsizetype i = 0;
    while (i < n) {
        if (svg[i] != '#') {
            out.append(svg[i++]);
            continue;
        }
        // A colour is the whole run of hex digits after '#': 6 digits, or 8 with an opaque "FF" first.
        qsizetype j = i + 1;
        while (j < n && isHex(svg[j])) ++j;
        const QByteArray digits = svg.mid(i + 1, j - i - 1).toUpper();
        QByteArray rgb;
        // Any other length or alpha leaves rgb empty, so "#806750A4" matches no key.
        if (digits.size() == 6) rgb = digits;
        else if (digits.size() == 8 && digits.startsWith("FF")) rgb = digits.mid(2);
        bool replaced = false;
        for (const auto& [from, to] : map) {
            // An unset QColor is invalid, and its colour then stays as the SVG has it.
            if (!rgb.isEmpty() && rgb == from && to.isValid()) {
                out.append(hexOf(to));
                replaced = true;
                break;
            }
        }
        // Copies from the input rather than from digits, which keeps the original letter case.
        if (!replaced) out.append(svg.mid(i, j - i));
        // Continues behind the whole run, so a colour just written is never matched again, even if
        // it equals another key.
        i = j;
    }
    return out;
}

IllustrationItem::IllustrationItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

// Defined here because the unique_ptr needs the complete QSvgRenderer, which the header only
// declares.
IllustrationItem::~IllustrationItem() = default;

void IllustrationItem::setSource(const QString& s) {
    if (s == source_) return;
    source_ = s;
    warned_ = false;
    QString path = s;
    // Keeps the colon: "qrc:/a.svg" becomes ":/a.svg", the form QFile reads resources by.
    if (path.startsWith(QLatin1String("qrc:"))) path = path.mid(3);
    QFile f(path);
    text_ = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    reload();
}

#define ZV_ILLUSTRATION_SETTER(name, member) \
    void IllustrationItem::name(const QColor& c) { \
        if (c == member) return;                   \
        member = c;                                \
        reload();                                  \
    }
ZV_ILLUSTRATION_SETTER(setPrimary, primary_)
ZV_ILLUSTRATION_SETTER(setOutlineVariant, outlineVariant_)
ZV_ILLUSTRATION_SETTER(setSecondaryContainer, secondaryContainer_)
ZV_ILLUSTRATION_SETTER(setSurface, surface_)
#undef ZV_ILLUSTRATION_SETTER

bool IllustrationItem::valid() const { return renderer_ && renderer_->isValid(); }

void IllustrationItem::reload() {
    // Dropped first, so a failed load shows nothing instead of the previous picture.
    renderer_.reset();
    if (!source_.isEmpty()) {
        if (!text_.isEmpty()) {
            auto r = std::make_unique<QSvgRenderer>(
                recolourSvg(text_, {primary_, outlineVariant_, secondaryContainer_, surface_}));
            if (r->isValid()) renderer_ = std::move(r);
        }
        // One line per picture that cannot be shown; the shape behind it still is.
        if (!renderer_ && !warned_) {
            // Stays set through colour changes; only a new source allows another warning.
            warned_ = true;
            qCWarning(lcIllustration, "cannot show the picture %s", qPrintable(source_));
        }
    }
    // Emitted on failure too, since valid may have changed along with the property just set.
    emit changed();
    update();
}

void IllustrationItem::paint(QPainter* painter) {
    if (!valid()) return;
    renderer_->render(painter, QRectF(0, 0, width(), height()));
}

}  // namespace app::widgets::sheets
