#pragma once

// The kit's painted Qt Quick items and its QML registration (module "ZelkVarnel.Widgets", the
// components under qrc:/widgets/).

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QVariantAnimation>

#include "app/common/clock.h"
#include "app/widgets/cards.h"
#include "app/widgets/charts.h"
#include "app/widgets/glyph.h"

class QQmlEngine;
class QSvgRenderer;

namespace app::widgets {

// The clock of the kit's timers (the live-view mixins); tests put a fake one in.
common::Clock& widgetsClock();
void setWidgetsClock(common::Clock* clock);  // null: the system clock

// Registers the C++ types and the `Widgets` singleton; the QML components import "qrc:/widgets".
void registerWidgetsQml();

// What the kit's components take from the app theme: its light and dark schemes, which one is
// shown, and whether animations run. Stand-ins until the app's theme sets it
// (`theme::registerQmlTypes` does, and again at each change of that theme).
struct KitLook {
    SchemeColors light = SchemeColors::standIn(false);
    SchemeColors dark = SchemeColors::standIn(true);
    bool currentDark = false;
    bool animationsEnabled = true;
    double textScale = 1;  // the app's text scale, which the kit's own texts follow
};
const KitLook& kitLook();
void setKitLook(const KitLook& look);  // GUI thread only

// A glyph of the icon set (`icon`) or a parametric one ("playPause", "sidebar" with `morph`),
// painted at `fill` in `color`, mirrored when `mirrored` is set and the glyph follows the text
// direction.
class GlyphItem : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QString icon READ icon WRITE setIcon NOTIFY iconChanged)
    Q_PROPERTY(double fill READ fill WRITE setFill NOTIFY fillChanged)
    Q_PROPERTY(double morph READ morph WRITE setMorph NOTIFY morphChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool mirrored READ mirrored WRITE setMirrored NOTIFY mirroredChanged)
    Q_PROPERTY(bool hasGlyph READ hasGlyph NOTIFY iconChanged)
  public:
    explicit GlyphItem(QQuickItem* parent = nullptr);
    QString icon() const { return icon_; }
    void setIcon(const QString& v);
    double fill() const { return fill_; }
    void setFill(double v);
    double morph() const { return morph_; }
    void setMorph(double v);
    QColor color() const { return color_; }
    void setColor(const QColor& v);
    bool mirrored() const { return mirrored_; }
    void setMirrored(bool v);
    bool hasGlyph() const { return static_cast<bool>(glyph_) || icon_ == "playPause" || icon_ == "sidebar"; }

  signals:
    void iconChanged();
    void fillChanged();
    void morphChanged();
    void colorChanged();
    void mirroredChanged();

  protected:
    // Drawn once into an image shared by every item that shows the same glyph, fill, colour and
    // size, and handed to the scene graph as an atlas texture, so icons batch.
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

  private:
    GlyphPtr current() const;
    QString icon_;
    GlyphPtr glyph_;
    double fill_ = 0;
    double morph_ = 0;
    QColor color_ = Qt::black;
    bool mirrored_ = false;
};

// `CardShape`: a card's face in `color` (in the scene graph's opaque pass when opaque) and its
// smooth outline (cardShape) in `edgeColor`, `lineWidth` wide (rounded to whole pixels).
class CardShapeItem : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(QColor edgeColor READ edgeColor WRITE setEdgeColor NOTIFY edgeColorChanged)
    Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth NOTIFY lineWidthChanged)
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
  public:
    explicit CardShapeItem(QQuickItem* parent = nullptr);
    QColor color() const { return color_; }
    void setColor(const QColor& v);
    QColor edgeColor() const { return edgeColor_; }
    void setEdgeColor(const QColor& v);
    double lineWidth() const { return lineWidth_; }
    void setLineWidth(double v);
    double radius() const { return radius_; }
    void setRadius(double v);

  signals:
    void colorChanged();
    void edgeColorChanged();
    void lineWidthChanged();
    void radiusChanged();

  protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData& data) override;

  private:
    template <class T>
    void set(T& field, const T& v, void (CardShapeItem::*changed)());
    QColor color_ = Qt::transparent;
    QColor edgeColor_ = Qt::transparent;
    double lineWidth_ = 1;
    double radius_ = 0;
};

// `DisabledFilter`: under the software scene graph, which has no shaders, it greys what is drawn
// below it in its layer as the disabled mask's shader does (`applyDisabledMask`); it must lie last
// in a layer of its own, since it works on the pixels the layer holds. It draws nothing under the
// other scene graphs, where the shader does the work.
class DisabledFilterItem : public QQuickItem {
    Q_OBJECT
  public:
    explicit DisabledFilterItem(QQuickItem* parent = nullptr);

  protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
};

// A one-shot or repeating timer on the kit's clock, so that tests step it with everything else.
class KitTimer : public QObject {
    Q_OBJECT
    Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(bool repeat MEMBER repeat_ NOTIFY repeatChanged)
  public:
    using QObject::QObject;
    ~KitTimer() override;
    int interval() const { return interval_; }
    void setInterval(int ms);
    bool running() const { return running_; }
    void setRunning(bool v);
    Q_INVOKABLE void start() { setRunning(true); }
    Q_INVOKABLE void stop() { setRunning(false); }
    Q_INVOKABLE void restart();

  signals:
    void triggered();
    void intervalChanged();
    void runningChanged();
    void repeatChanged();

  private:
    void arm();
    void disarm();
    int interval_ = 1000;
    bool running_ = false;
    bool repeat_ = false;
    common::Clock::TimerId id_ = 0;
    common::Clock* armedOn_ = nullptr;
};

class ImageCacheLoader;

// `CommonTargetIcon`: the icon of a source text (an inline data URL, or an image or SVG URL
// through the download cache), the placeholder while there is none or it cannot be drawn.
class TargetIconItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString src READ src WRITE setSrc NOTIFY srcChanged)
    Q_PROPERTY(QColor color MEMBER color_ NOTIFY srcChanged)
    Q_PROPERTY(bool showsPlaceholder READ showsPlaceholder NOTIFY drawnChanged)
  public:
    explicit TargetIconItem(QQuickItem* parent = nullptr);
    ~TargetIconItem() override;
    void paint(QPainter* painter) override;
    QString src() const { return src_; }
    void setSrc(const QString& v);
    bool showsPlaceholder() const { return image_.isNull() && !svg_; }

  signals:
    void srcChanged();
    void drawnChanged();

  private:
    void fileArrived();
    QString src_;
    QColor color_ = QColor(0x44, 0x47, 0x4e);
    QImage image_;
    std::shared_ptr<QSvgRenderer> svg_;
    ImageCacheLoader* loader_;
};

class TrafficChartItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QList<qreal> values READ values WRITE setValues NOTIFY changed)
    Q_PROPERTY(int version READ version WRITE setVersion NOTIFY changed)
    Q_PROPERTY(int capacity READ capacity WRITE setCapacity NOTIFY changed)
    Q_PROPERTY(double minScale READ minScale WRITE setMinScale NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)
  public:
    explicit TrafficChartItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
    QList<qreal> values() const { return values_; }
    void setValues(const QList<qreal>& v);
    int version() const { return version_; }
    void setVersion(int v);
    int capacity() const { return capacity_; }
    void setCapacity(int v);
    double minScale() const { return minScale_; }
    void setMinScale(double v);
    QColor color() const { return color_; }
    void setColor(const QColor& v);

  signals:
    void changed();

  private:
    void sync();
    QList<qreal> values_;
    int version_ = 0;
    int capacity_ = 30;
    double minScale_ = 8192;
    QColor color_ = Qt::blue;
    bool dirty_ = true;
    TrafficChartModel model_;
};

class LineChartItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QList<QPointF> points READ points WRITE setPoints NOTIFY pointsChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  public:
    explicit LineChartItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;
    QList<QPointF> points() const { return points_; }
    void setPoints(const QList<QPointF>& v);
    QColor color() const { return color_; }
    void setColor(const QColor& v);
    int duration() const { return duration_; }
    void setDuration(int v);

  signals:
    void pointsChanged();
    void colorChanged();
    void durationChanged();

  private:
    QList<QPointF> points_;
    bool first_ = true;
    QColor color_ = Qt::blue;
    int duration_ = 0;
    std::vector<Point> previous_, current_;
    double t_ = 1;
    QVariantAnimation tween_;
};

}  // namespace app::widgets
