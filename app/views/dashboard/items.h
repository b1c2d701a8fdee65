#pragma once

// The dashboard's painted items: the usage meter's wavy bar.

#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>

#include <vector>

namespace app::views::dashboard {

// The bar of width w and height h at fraction f: the wave's points (amplitude 3, wavelength 12,
// from x = 2 to the progress end), the straight track from `trackFrom` to w - 12 (when
// `track`), and the stop dot at (w - 4, h / 2) while f < 1.
struct WavyBar {
    std::vector<QPointF> wave;
    bool track = false;
    double trackFrom = 0, trackTo = 0;
    bool dot = false;
};
WavyBar WavyBarOf(double w, double h, double f);

class WavyProgressItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(double fraction MEMBER fraction_ WRITE setFraction NOTIFY changed)
    Q_PROPERTY(QColor activeColor MEMBER active_ WRITE setActive NOTIFY changed)
    Q_PROPERTY(QColor trackColor MEMBER track_ WRITE setTrack NOTIFY changed)

  public:
    explicit WavyProgressItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
    void setFraction(double f);
    void setActive(const QColor& c);
    void setTrack(const QColor& c);

  signals:
    void changed();

  private:
    double fraction_ = 0;
    QColor active_ = Qt::blue, track_ = Qt::gray;
};

// The outbound card's decorative shape: a rounded square of side `size` at (`shapeX`, `shapeY`),
// scaled and rotated about its centre, clipped to the card's own rounded outline.
class CardDecorItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(double cardRadius MEMBER cardRadius_ NOTIFY changed)
    Q_PROPERTY(double shapeX MEMBER shapeX_ NOTIFY changed)
    Q_PROPERTY(double shapeY MEMBER shapeY_ NOTIFY changed)
    Q_PROPERTY(double size MEMBER size_ NOTIFY changed)
    Q_PROPERTY(double turn MEMBER turn_ NOTIFY changed)
    Q_PROPERTY(double grow MEMBER grow_ NOTIFY changed)
    Q_PROPERTY(QColor color MEMBER color_ NOTIFY changed)

  public:
    explicit CardDecorItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

  signals:
    void changed();

  private:
    double cardRadius_ = 34, shapeX_ = 0, shapeY_ = 0, size_ = 240, turn_ = 0, grow_ = 1;
    QColor color_ = Qt::gray;
};

}  // namespace app::views::dashboard
