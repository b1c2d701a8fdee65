#pragma once

// The empty states' pictures: SVG drawn in four fixed colours that are replaced by the current
// scheme's before the renderer reads the text, so that the picture follows the theme.

#include <QByteArray>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>
#include <memory>

class QSvgRenderer;

namespace app::widgets::sheets {

struct IllustrationColors {
    QColor primary, outlineVariant, secondaryContainer, surface;
};

// The SVG text with every "#6750A4", "#C4C7C5", "#E8DEF8" and "#FDF7FF" (any letter case, with or
// without a leading "FF" alpha) replaced by the matching colour; everything else as it was.
QByteArray recolourSvg(const QByteArray& svg, const IllustrationColors& colors);

// One picture at `source` (a file or qrc path), recoloured, scaled into the item.
class IllustrationItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString source READ source WRITE setSource NOTIFY changed)
    Q_PROPERTY(QColor primary MEMBER primary_ WRITE setPrimary NOTIFY changed)
    Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant_ WRITE setOutlineVariant NOTIFY changed)
    Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer_ WRITE setSecondaryContainer NOTIFY changed)
    Q_PROPERTY(QColor surface MEMBER surface_ WRITE setSurface NOTIFY changed)
    Q_PROPERTY(bool valid READ valid NOTIFY changed)

  public:
    explicit IllustrationItem(QQuickItem* parent = nullptr);
    ~IllustrationItem() override;
    QString source() const { return source_; }
    void setSource(const QString& s);
    void setPrimary(const QColor& c);
    void setOutlineVariant(const QColor& c);
    void setSecondaryContainer(const QColor& c);
    void setSurface(const QColor& c);
    // The picture loaded and read.
    bool valid() const;
    void paint(QPainter* painter) override;

  signals:
    void changed();

  private:
    void reload();
    QString source_;
    QByteArray text_;
    QColor primary_, outlineVariant_, secondaryContainer_, surface_;
    std::unique_ptr<QSvgRenderer> renderer_;
    bool warned_ = false;
};

}  // namespace app::widgets::sheets
