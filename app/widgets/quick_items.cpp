/*
 * Implements the kit's QML items, the look and clock they share, and their registration with the
 * QML engine. Setters store a value and ask for a repaint; the drawing happens later in
 * updatePaintNode or paint, from the stored fields. Glyphs and software-rendered cards go through
 * small image caches guarded by mutexes, because several windows may render at once. A change of
 * the look is stored first and then announced through one notifier, which reaches the Widgets
 * singleton of every engine. registerWidgetsQml loads the fonts and must run before QML imports
 * the module.
 */
#include "app/widgets/quick_items.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <QSGVertexColorMaterial>

#include <list>
#include <mutex>
#include <QStandardPaths>

#include <QSvgRenderer>

#include "app/widgets/cards.h"
#include "app/widgets/icon_loader.h"
#include "app/widgets/icons.h"
#include "app/widgets/keyed_list.h"
#include "app/widgets/polling.h"

namespace app::widgets {

namespace {
// Null means the system clock. The pointer is not owned, so a clock set here must live as long as
// it is in use.
common::Clock* gClock = nullptr;

// Built on first use, so it does not depend on the order in which static objects of other sources
// are initialised.
KitLook& look() {
    static KitLook l;
    return l;
}

// Tells every engine's `Widgets` singleton that the look changed.
class KitLookNotifier : public QObject {
    Q_OBJECT
  signals:
    void changed();
};
KitLookNotifier& lookNotifier() {
    static KitLookNotifier n;
    return n;
}

// The keys are the names QML reads, so renaming one breaks bindings without a compile error.
// glassTile is computed from the scheme, the other roles are copied.
QVariantMap schemeMap(const SchemeColors& s) {
    return {{"primary", s.primary},
            {"onPrimary", s.onPrimary},
            {"inversePrimary", s.inversePrimary},
            {"error", s.error},
            {"surface", s.surface},
            {"glassTile", s.glassTile()},
            {"surfaceContainerHighest", s.surfaceContainerHighest},
            {"onSurface", s.onSurface},
            {"onSurfaceVariant", s.onSurfaceVariant},
            {"outlineVariant", s.outlineVariant}};
}
}  // namespace

const KitLook& kitLook() { return look(); }
void setKitLook(const KitLook& l) {
    // Stored before the signal, because the receivers read the new values back through kitLook().
    look() = l;
    emit lookNotifier().changed();
}

common::Clock& widgetsClock() { return gClock ? *gClock : common::systemClock(); }
void setWidgetsClock(common::Clock* clock) { gClock = clock; }

// --- KitTimer ------------------------------------------------------------------------------------

KitTimer::~KitTimer() { disarm(); }

void KitTimer::arm() {
    disarm();
    // The timer id belongs to the clock that issued it. Remembering that clock lets disarm cancel
    // on the right one after setWidgetsClock has installed another.
    armedOn_ = &widgetsClock();
    id_ = armedOn_->schedule(std::chrono::milliseconds(std::max(0, interval_)), [this] {
        // The timer has already fired; with the id cleared, the disarm inside arm or setRunning
        // has nothing to cancel.
        id_ = 0;
        if (repeat_)
            arm();
        else
            setRunning(false);
        // Emitted last, once the state is settled: a handler of a single-shot timer sees running
        // as false and can start it again, and a handler of a repeating one can stop the round
        // that is already armed.
        emit triggered();
    });
}

void KitTimer::disarm() {
    if (id_ != 0 && armedOn_) armedOn_->cancel(id_);
    id_ = 0;
}

void KitTimer::setInterval(int ms) {
    if (ms == interval_) return;
    interval_ = ms;
    // A running timer begins a whole new interval: if 1000 ms is changed to 500 ms after 600 ms,
    // it fires at 1100 ms.
    if (running_) arm();
    emit intervalChanged();
}

void KitTimer::setRunning(bool v) {
    if (v == running_) return;
    running_ = v;
    if (v)
        arm();
    else
        disarm();
    emit runningChanged();
}

// A running timer is armed directly, since setRunning(true) would return early and leave the old
// deadline in place.
void KitTimer::restart() {
    if (running_)
        arm();
    else
        setRunning(true);
}

// --- GlyphItem -----------------------------------------------------------------------------------

GlyphItem::GlyphItem(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    setImplicitSize(24, 24);
}

// Two names are drawn from the morph position and ignore glyph_; the others use the glyph that
// setIcon looked up, which may be null.
GlyphPtr GlyphItem::current() const {
    if (icon_ == QLatin1String("playPause")) return AppGlyphs::playPause(morph_);
    if (icon_ == QLatin1String("sidebar")) return AppGlyphs::sidebar(morph_);
    return glyph_;
}

namespace {

// Rendered glyph images by what they show; small, since screens show few distinct icons.
QImage glyphImage(const GlyphPtr& g, double fill, const QColor& color, int px) {
    struct Key {
        const Glyph* glyph;
        double fill;
        QRgb rgba;
        int px;
        bool operator==(const Key&) const = default;
    };
    // Render threads of several windows may ask at once.
    static std::mutex mu;
    static std::list<std::pair<Key, std::pair<GlyphPtr, QImage>>> cache;  // newest first, under mu
    // Held while painting too, so two threads that ask for the same new icon do not both render
    // it: the second waits and then finds it in the cache.
    std::lock_guard lock(mu);
    const Key key{g.get(), fill, color.rgba(), px};
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->first == key) {
            // Splicing relinks the entry without copying it, and the iterator stays valid for the
            // return below.
            cache.splice(cache.begin(), cache, it);
            return it->second.second;
        }
    }
    QImage img(px, px, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is copied into the cache or returned.
        QPainter p(&img);
        paintGlyph(p, *g, fill, color, QSizeF(px, px));
    }
    // Parametric glyphs are new objects each time: keeping them would only fill the cache.
    if (g.use_count() > 1) {
        // The entry owns a reference to the glyph. The key compares addresses, so the glyph has to
        // stay alive, or a new one at the same address could match an old picture.
        cache.emplace_front(key, std::make_pair(g, img));
        // Hits move to the front, so the last entry is the one unused for longest.
        if (cache.size() > 256) cache.pop_back();
    }
    return img;
}

}  // namespace

void GlyphItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // The picture depends on the size alone; a mere move is handled by the item's transform in the
    // scene graph.
    if (newGeometry.size() != oldGeometry.size()) update();
}

CardShapeItem::CardShapeItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents); }

// Common body of the setters below: compare, store, ask for a repaint, then emit the signal given
// as a member pointer. The early return keeps a binding that yields the same value from causing a
// repaint.
template <class T>
void CardShapeItem::set(T& field, const T& v, void (CardShapeItem::*changed)()) {
    if (field == v) return;
    field = v;
    update();
    emit(this->*changed)();
}
void CardShapeItem::setColor(const QColor& v) { set(color_, v, &CardShapeItem::colorChanged); }
void CardShapeItem::setEdgeColor(const QColor& v) { set(edgeColor_, v, &CardShapeItem::edgeColorChanged); }
void CardShapeItem::setLineWidth(double v) { set(lineWidth_, v, &CardShapeItem::lineWidthChanged); }
void CardShapeItem::setRadius(double v) { set(radius_, v, &CardShapeItem::radiusChanged); }
void CardShapeItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) update();
}
void CardShapeItem::itemChange(ItemChange change, const ItemChangeData& data) {
    QQuickItem::itemChange(change, data);
    if (change == ItemDevicePixelRatioHasChanged) update();  // the fades follow device pixels
}

namespace {
// Vertex colours are premultiplied: each vertex mixes the line's and the face's by its weights.
void fillGeometry(QSGGeometryNode* node, const EdgePiece& piece, const QColor& line, const QColor& face) {
    QSGGeometry* geometry = node->geometry();
    // Allocating replaces the old vertex storage, so the vertex pointer may be taken only after
    // it.
    geometry->allocate(static_cast<int>(piece.vertices.size()), static_cast<int>(piece.indices.size()));
    QSGGeometry::ColoredPoint2D* v = geometry->vertexDataAsColoredPoint2D();
    const float la = line.alphaF(), fa = face.alphaF();
    for (const EdgeVertex& e : piece.vertices) {
        // Weights the two colours by their alphas and the vertex's shares, then rounds to a byte.
        // With both colours opaque, shares of 0.5 and 0.5, line red 1 and face red 0, the sum is
        // 0.5 and the byte 128. Called with 1 and 1 it gives the alpha, here 255.
        auto channel = [&](float l, float f) {
            return static_cast<uchar>(std::lround(std::clamp(e.line * la * l + e.face * fa * f, 0.0f, 1.0f) * 255));
        };
        (v++)->set(e.x, e.y, channel(line.redF(), face.redF()), channel(line.greenF(), face.greenF()),
                   channel(line.blueF(), face.blueF()), channel(1, 1));
    }
    // Indices are 16 bits wide, so one piece can address at most 65536 vertices.
    std::copy(piece.indices.begin(), piece.indices.end(), geometry->indexDataAsUShort());
    // The renderer does not notice writes into the buffers by itself; without this mark it would
    // keep drawing the old vertices.
    node->markDirty(QSGNode::DirtyGeometry);
}
}  // namespace

namespace {

// The card drawn as a picture for the software scene graph, which draws no custom geometry: the
// outline's band in the line's colour and the face inside it, as the triangles draw them. Cards of
// one size and state (a page of proxy cards) share one picture.
QImage cardPicture(int w, int h, double dpr, double radius, double band, const QColor& face,
                   const QColor& line) {
    // Holds what the drawing below depends on; a new parameter that changes the picture must be
    // added here, or cards would share a wrong one. The size is in device pixels, the radius and
    // band in logical units.
    struct Key {
        int w, h;
        double dpr, radius, band;
        QRgb face, line;
        bool operator==(const Key&) const = default;
    };
    static std::mutex mu;
    static std::list<std::pair<Key, QImage>> cache;  // newest first, under mu
    std::lock_guard lock(mu);
    const Key key{w, h, dpr, radius, band, face.rgba(), line.rgba()};
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->first == key) {
            cache.splice(cache.begin(), cache, it);
            return it->second;
        }
    }
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        // From here on the units are logical: a picture 300 pixels wide at a ratio of 1.5 is drawn
        // as 200 units.
        p.scale(dpr, dpr);
        const QRectF outer(0, 0, w / dpr, h / dpr);
        // Limited to half the shorter side: a radius of 40 on a card of 100 by 50 becomes 25.
        const double r = std::clamp(radius, 0.0, std::min(outer.width(), outer.height()) / 2);
        const double b = std::clamp(band, 0.0, std::min(outer.width(), outer.height()) / 2);
        QPainterPath edge;
        edge.addRoundedRect(outer, r, r);
        p.setPen(Qt::NoPen);
        // The line's colour first fills the whole outer shape, not just the band; the face then
        // overwrites the inside.
        p.fillPath(edge, line);
        // The face replaces the band inside it, blending with it only across its own rim, so that
        // no seam of the backdrop shows between the two.
        p.setCompositionMode(QPainter::CompositionMode_Source);
        QPainterPath inner;
        // Subtracting the band keeps the inner corners concentric with the outer ones: radius 12
        // and band 1 give 11. A band wider than the radius gives square inner corners.
        const double ri = std::max(0.0, r - b);
        inner.addRoundedRect(outer.adjusted(b, b, -b, -b), ri, ri);
        p.fillPath(inner, face);
    }
    // The new picture goes to the front, and beyond 64 entries the one unused for longest is
    // dropped.
    cache.emplace_front(key, img);
    if (cache.size() > 64) cache.pop_back();
    return img;
}

}  // namespace

// Runs on the render thread when there is one, while the GUI thread waits, so the item's fields
// may be read here. The software backend gets a single image node and the others a tree of
// geometry nodes; the casts of old rely on a window staying with one backend.
QSGNode* CardShapeItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    // Whole pixels of line, as the scene graph's rectangles round their pens; fades a device pixel wide.
    const double dpr = window() ? window()->effectiveDevicePixelRatio() : 1;
    // Widths of 0 and 1.4 both give 1, and 2.5 gives 3.
    const double band = std::max(1.0, std::round(lineWidth_));
    if (window() && window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        const int w = static_cast<int>(std::lround(width() * dpr)),
                  h = static_cast<int>(std::lround(height() * dpr));
        // Without a visible pixel the item has no node. The old one is deleted here because
        // returning null only tells the scene graph that there is none.
        if (w <= 0 || h <= 0 || (color_.alpha() == 0 && edgeColor_.alpha() == 0)) {
            delete old;
            return nullptr;
        }
        auto* image = static_cast<QSGImageNode*>(old);
        if (!image) {
            image = window()->createImageNode();
            // The node deletes its texture when it is replaced or when the node goes; a new one is
            // made on each pass below.
            image->setOwnsTexture(true);
            // Pixel for pixel: a smoothed picture at a fractional place blurs the outline.
            image->setFiltering(QSGTexture::Nearest);
        }
        image->setTexture(
            window()->createTextureFromImage(cardPicture(w, h, dpr, radius_, band, color_, edgeColor_)));
        // Computed back from the rounded pixel size, so that the picture maps one to one: a width
        // of 100.2 at a ratio of 1.25 gives 125 pixels, and so a rectangle 100 wide.
        image->setRect(QRectF(0, 0, w / dpr, h / dpr));
        return image;
    }
    // The last argument is one device pixel in logical units, for example 0.5 at a ratio of 2.
    const CardShape shape = cardShape(width(), height(), radius_, band, 1 / dpr);
    if (shape.edge.empty() || (color_.alpha() == 0 && edgeColor_.alpha() == 0)) {
        delete old;
        return nullptr;
    }
    // The face first, then one node a piece of the outline, all of one material type with vertex
    // colours, so that the faces of every card merge into one draw call and their outlines into one.
    QSGNode* root = old ? old : new QSGNode;
    const int count = 1 + static_cast<int>(shape.edge.size());
    // Nodes are rebuilt only when the number of pieces changes; a new colour or size refills the
    // existing ones.
    if (root->childCount() != count) {
        // Takes the first child again each round, as a deleted node can no longer lead to its
        // sibling.
        while (QSGNode* c = root->firstChild()) {
            root->removeChildNode(c);
            delete c;
        }
        for (int i = 0; i < count; ++i) {
            auto* node = new QSGGeometryNode;
            // Starts empty; fillGeometry allocates the real size further down.
            auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0, 0);
            geometry->setDrawingMode(QSGGeometry::DrawTriangles);
            node->setGeometry(geometry);
            node->setMaterial(new QSGVertexColorMaterial);
            // Without these flags the geometry and the material would outlive the node and leak.
            node->setFlags(QSGNode::OwnsGeometry | QSGNode::OwnsMaterial);
            root->appendChildNode(node);
        }
    }
    // An opaque face goes to the opaque pass.
    auto* faceNode = static_cast<QSGGeometryNode*>(root->firstChild());
    const bool blend = color_.alpha() < 255;
    // Compared first, so that the material is marked dirty only when its blending really changes.
    if (faceNode->material()->flags().testFlag(QSGMaterial::Blending) != blend) {
        faceNode->material()->setFlag(QSGMaterial::Blending, blend);
        faceNode->markDirty(QSGNode::DirtyMaterial);
    }
    fillGeometry(faceNode, shape.face, edgeColor_, color_);
    // Siblings come in the order they were appended, so node i + 1 under the root belongs to
    // outline piece i.
    size_t i = 0;
    for (QSGNode* c = faceNode->nextSibling(); c; c = c->nextSibling(), ++i)
        fillGeometry(static_cast<QSGGeometryNode*>(c), shape.edge[i], edgeColor_, color_);
    return root;
}

// --- DisabledFilterItem --------------------------------------------------------------------------

namespace {

// Drawn by the software renderer with its painter, after what lies below it: reads back the pixels
// under its rectangle, greys them and writes them over the originals.
class DisabledFilterNode : public QSGRenderNode {
  public:
    explicit DisabledFilterNode(QQuickWindow* window) : window_(window) {}
    void setRect(const QRectF& r) { rect_ = r; }
    QRectF rect() const override { return rect_; }
    // A promise to the renderer that nothing is drawn outside rect(); render keeps to it, apart
    // from rounding out to whole pixels.
    RenderingFlags flags() const override { return BoundedRectRendering; }
    // Nothing is reported as changed, because render puts its painter work between save and
    // restore.
    StateFlags changedStates() const override { return {}; }

    void render(const RenderState*) override {
        auto* p = static_cast<QPainter*>(
            window_->rendererInterface()->getResource(window_, QSGRendererInterface::PainterResource));
        // Without a painter or its device there are no pixels to read back, so the node draws
        // nothing.
        if (!p || !p->device()) return;
        QPaintDevice* device = p->device();
        p->save();
        p->setWorldTransform(matrix() ? matrix()->toTransform() : QTransform());
        // The area in device pixels, rounded outwards and cut to the device. A 10 by 10 rectangle
        // placed at 3, 3 with a scale of 1.25 covers 3.75 to 16.25, so pixels 3 up to 17 are
        // taken, 14 a side.
        const QRect target = p->deviceTransform().mapRect(rect_).toAlignedRect() &
                             QRect(0, 0, device->width(), device->height());
        QImage pixels;
        // Only images and pixmaps can be read back. For another device pixels stays null, and the
        // step below is skipped.
        if (device->devType() == QInternal::Image)
            pixels = static_cast<QImage*>(device)->copy(target);
        else if (device->devType() == QInternal::Pixmap)
            pixels = static_cast<QPixmap*>(device)->toImage().copy(target);
        if (!target.isEmpty() && !pixels.isNull()) {
            applyDisabledMask(pixels, pixels.rect());
            // The copy carries the device's pixel ratio; at 2 it would be drawn at half its size.
            pixels.setDevicePixelRatio(1);
            // Back in device pixels, replacing what was there.
            p->setWorldTransform(QTransform());
            // With the world transform reset, deviceTransform holds just the painter's remaining
            // scale, and its inverse cancels that: a scale of 2 is met by 0.5, so one unit is one
            // pixel.
            p->setWorldTransform(p->deviceTransform().inverted());
            p->setOpacity(1);
            p->setCompositionMode(QPainter::CompositionMode_Source);
            p->drawImage(target.topLeft(), pixels);
        }
        p->restore();
    }

  private:
    QQuickWindow* window_;
    QRectF rect_;
};

}  // namespace

DisabledFilterItem::DisabledFilterItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents); }

void DisabledFilterItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    // Repaints on a move as well as on a resize, since other pixels then lie under the item.
    update();
}

QSGNode* DisabledFilterItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    // On other backends the item has no node and leaves what lies below it untouched.
    if (!window() || window()->rendererInterface()->graphicsApi() != QSGRendererInterface::Software ||
        boundingRect().isEmpty()) {
        delete old;
        return nullptr;
    }
    auto* node = static_cast<DisabledFilterNode*>(old);
    if (!node) node = new DisabledFilterNode(window());
    node->setRect(boundingRect());
    // The new rectangle is a plain field that the scene graph does not watch, so the node has to
    // be marked for another drawing.
    node->markDirty(QSGNode::DirtyMaterial);
    return node;
}

QSGNode* GlyphItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(old);
    const GlyphPtr g = current();
    // The glyph is drawn in the largest centred square: an item of 40 by 24 gives a side of 24,
    // placed at x = 8.
    const double side = std::min(width(), height());
    if (!g || side <= 0 || !window()) {
        delete node;
        return nullptr;
    }
    // Rounded up, so the image has no fewer pixels than it covers: a side of 24 at a ratio of 1.1
    // needs 26.4 and gets 27.
    const int px = std::max(1, static_cast<int>(std::ceil(side * window()->effectiveDevicePixelRatio())));
    // A place in the shared atlas lets the renderer draw several icons in one batch.
    QSGTexture* texture =
        window()->createTextureFromImage(glyphImage(g, fill_, color_, px), QQuickWindow::TextureCanUseAtlas);
    if (!node) {
        node = window()->createImageNode();
        // The node takes over the texture made above and frees it when the next one is set.
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
    }
    node->setTexture(texture);
    node->setRect(QRectF((width() - side) / 2, (height() - side) / 2, side, side));
    // Mirroring applies only to glyphs marked as following the text direction; others look the
    // same in both layouts.
    node->setTextureCoordinatesTransform(mirrored_ && g->matchTextDirection ? QSGImageNode::MirrorHorizontally
                                                                            : QSGImageNode::NoTransform);
    return node;
}

void GlyphItem::setIcon(const QString& v) {
    if (v == icon_) return;
    icon_ = v;
    // Looked up once per name, not on each paint. An unknown name leaves no glyph, and the next
    // paint then removes the node.
    glyph_ = appIconGlyph(v.toStdString());
    update();
    emit iconChanged();
}

void GlyphItem::setFill(double v) {
    if (v == fill_) return;
    fill_ = v;
    update();
    emit fillChanged();
}

void GlyphItem::setMorph(double v) {
    if (v == morph_) return;
    morph_ = v;
    // Needed for the two parametric icons; for the others the repaint finds the same image in the
    // cache.
    update();
    emit morphChanged();
}

void GlyphItem::setColor(const QColor& v) {
    if (v == color_) return;
    color_ = v;
    update();
    emit colorChanged();
}

void GlyphItem::setMirrored(bool v) {
    if (v == mirrored_) return;
    mirrored_ = v;
    update();
    emit mirroredChanged();
}

// --- TargetIconItem ------------------------------------------------------------------------------

TargetIconItem::TargetIconItem(QQuickItem* parent) : QQuickPaintedItem(parent), loader_(new ImageCacheLoader(this)) {
    setAntialiasing(true);
    setImplicitSize(28, 28);
    connect(loader_, &ImageCacheLoader::fileChanged, this, &TargetIconItem::fileArrived);
}

TargetIconItem::~TargetIconItem() = default;

void TargetIconItem::setSrc(const QString& v) {
    if (v == src_) return;
    src_ = v;
    // The old picture is dropped at once, so the placeholder stands in until a file for the new
    // source arrives.
    image_ = {};
    svg_.reset();
    const TargetIconSource s = resolveTargetIcon(v);
    if (s.kind == TargetIconSource::Kind::image) image_ = s.image;
    // For an inline image or a placeholder the loader is given no address, so it does not stay on
    // the previous source.
    loader_->setUrl(s.kind == TargetIconSource::Kind::url ? s.url : QString());
    update();
    emit srcChanged();
    emit drawnChanged();
}

void TargetIconItem::fileArrived() {
    // Starts from nothing, so an empty path, a file that cannot be opened or an invalid SVG ends
    // in the placeholder, not in an outdated picture.
    image_ = {};
    svg_.reset();
    const QString file = loader_->file();
    if (!file.isEmpty()) {
        if (loader_->isSvg()) {
            auto r = std::make_shared<QSvgRenderer>(file);
            if (r->isValid()) svg_ = std::move(r);
        } else {
            QFile f(file);
            // The size is checked before reading, so a file over the limit is never loaded into
            // memory.
            if (f.open(QIODevice::ReadOnly) && f.size() <= static_cast<qint64>(kMaxIconBytes))
                image_ = decodeRasterIcon(f.readAll().toStdString());
        }
    }
    update();
    emit drawnChanged();
}

void TargetIconItem::paint(QPainter* painter) {
    const QRectF box(0, 0, width(), height());
    if (svg_) {
        svg_->render(painter, box);
    } else if (!image_.isNull()) {
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // The image is stretched to the whole box, without regard to its own proportions.
        painter->drawImage(box, image_);
    } else {
        QFont f(QStringLiteral("Icons"));
        // The placeholder is a character of the Icons font, as high as the shorter side; the
        // minimum of 1 is there because a font's pixel size must be above zero.
        f.setPixelSize(std::max(1, static_cast<int>(std::min(width(), height()))));
        painter->setFont(f);
        painter->setPen(color_);
        painter->drawText(box, Qt::AlignCenter, QString(QChar(static_cast<char16_t>(kPlaceholderCodePoint))));
    }
}

// --- TrafficChartItem ----------------------------------------------------------------------------

TrafficChartItem::TrafficChartItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    sync();
}

void TrafficChartItem::sync() {
    // Applied once the bindings of this turn have all landed, as one rebuild with new parameters.
    dirty_ = true;
    update();
    emit changed();
}

void TrafficChartItem::paint(QPainter* painter) {
    if (dirty_) {
        dirty_ = false;
        // However many setters ran since the last paint, the model sees one update with the final
        // values.
        model_.update(std::vector<double>(values_.begin(), values_.end()), version_, capacity_);
    }
    if (model_.series()) paintTrafficChart(*painter, *model_.series(), minScale_, color_, width(), height());
}

void TrafficChartItem::setValues(const QList<qreal>& v) {
    // Not compared with the old list, unlike version and capacity: each assignment marks the model
    // for an update.
    values_ = v;
    sync();
}
void TrafficChartItem::setVersion(int v) {
    if (v == version_) return;
    version_ = v;
    sync();
}
void TrafficChartItem::setCapacity(int v) {
    if (v == capacity_) return;
    capacity_ = v;
    sync();
}
void TrafficChartItem::setMinScale(double v) {
    // The scale and the colour matter only while drawing, so dirty_ is left alone and the model is
    // not updated.
    minScale_ = v;
    update();
    emit changed();
}
void TrafficChartItem::setColor(const QColor& v) {
    color_ = v;
    update();
    emit changed();
}

// --- LineChartItem -------------------------------------------------------------------------------

LineChartItem::LineChartItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // The animation yields only the progress from 0 to 1; paintLineChart combines the two point
    // lists with it.
    tween_.setStartValue(0.0);
    tween_.setEndValue(1.0);
    connect(&tween_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        t_ = v.toDouble();
        update();
    });
}

void LineChartItem::paint(QPainter* painter) { paintLineChart(*painter, previous_, current_, t_, color_, width(), height()); }

void LineChartItem::setPoints(const QList<QPointF>& v) {
    // The first call goes through even with an empty list, which equals the initial points_.
    if (!first_ && v == points_) return;
    points_ = v;
    std::vector<Point> pts;
    for (const QPointF& p : v) pts.push_back({p.x(), p.y()});
    if (first_) {
        first_ = false;
        // The first data appears without a transition: both ends are the same and the progress is
        // complete.
        current_ = previous_ = lineChartRenderPoints(pts);
        t_ = 1;
    } else {
        // The last target becomes the start of the new transition.
        previous_ = current_;
        current_ = lineChartRenderPoints(pts);
        tween_.stop();
        // Zero or less switches the transition off and shows the new line at once.
        if (duration_ <= 0) {
            t_ = 1;
        } else {
            // Set by hand, so that a paint before the animation's first step shows the old line
            // and not the finished new one.
            t_ = 0;
            tween_.setDuration(duration_);
            tween_.start();
        }
    }
    update();
    emit pointsChanged();
}

void LineChartItem::setColor(const QColor& v) {
    color_ = v;
    update();
    emit colorChanged();
}

void LineChartItem::setDuration(int v) {
    // Read when the next points arrive; a transition already running keeps its length.
    duration_ = v;
    emit durationChanged();
}

// --- The Widgets singleton -----------------------------------------------------------------------

namespace {

class WidgetsApi : public QObject {
    Q_OBJECT
    // Off when the platform asks for no animations (the desktop's setting through the app theme,
    // or a test).
    Q_PROPERTY(bool animationsEnabled READ animationsEnabled WRITE setAnimationsEnabled NOTIFY lookChanged)
    // The app theme's brightness and its two schemes' roles (`KitLook`); `lookRevision` changes with
    // them, for bindings that ask a function.
    Q_PROPERTY(bool dark READ dark NOTIFY lookChanged)
    Q_PROPERTY(QVariantMap lightScheme READ lightScheme NOTIFY lookChanged)
    Q_PROPERTY(QVariantMap darkScheme READ darkScheme NOTIFY lookChanged)
    Q_PROPERTY(int lookRevision READ lookRevision NOTIFY lookChanged)
    Q_PROPERTY(double textScale READ textScale NOTIFY lookChanged)
  public:
    explicit WidgetsApi(QObject* parent = nullptr) : QObject(parent) {
        connect(&lookNotifier(), &KitLookNotifier::changed, this, [this] {
            // Raised before the signal, so that bindings evaluated by it read the new number.
            ++revision_;
            emit lookChanged();
        });
    }
    bool animationsEnabled() const { return kitLook().animationsEnabled; }
    void setAnimationsEnabled(bool on) {
        if (on == kitLook().animationsEnabled) return;
        // Changes one field of a copy and stores the whole look through setKitLook, so the
        // notifier tells the singletons of other engines as well. This object's own lookChanged
        // comes back the same way.
        KitLook l = kitLook();
        l.animationsEnabled = on;
        setKitLook(l);
    }
    bool dark() const { return kitLook().currentDark; }
    QVariantMap lightScheme() const { return schemeMap(kitLook().light); }
    QVariantMap darkScheme() const { return schemeMap(kitLook().dark); }
    int lookRevision() const { return revision_; }
    double textScale() const { return kitLook().textScale; }
  signals:
    void lookChanged();

  private:
    int revision_ = 0;

  public:
    Q_INVOKABLE bool hasGlyph(const QString& icon) const { return static_cast<bool>(appIconGlyph(icon.toStdString())); }
    Q_INVOKABLE QString emojiRichText(const QString& text) const { return widgets::emojiRichText(text); }
    // The one-line width of a text with its emoji runs in the emoji font; bold text (the
    // platform's accessibility setting) measures in weight 700.
    Q_INVOKABLE double widthOf(const QString& text, double pixelSize, bool boldText) const {
        QFont plain;
        // Font sizes are whole pixels here: 13.5 measures as 14, and anything below 1 as 1.
        plain.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
        if (boldText) plain.setWeight(QFont::Bold);
        QFont emoji = plain;
        emoji.setFamilies({QStringLiteral("Twemoji")});
        double width = 0;
        // Each run is measured in its own font and the advances are added up, so a line break in
        // the text is not taken into account.
        for (const TextSpan& s : spanOf(text)) width += QFontMetricsF(s.emoji ? emoji : plain).horizontalAdvance(s.text);
        return width;
    }
    Q_INVOKABLE QColor disabledMaskColor(const QColor& c) const { return widgets::disabledMaskColor(c); }
    Q_INVOKABLE double floatContentInset(double inherited) const { return widgets::floatContentInset(inherited); }
    // The roles of the light or dark scheme of the kit's look.
    Q_INVOKABLE QVariantMap scheme(bool dark) const { return schemeMap(dark ? kitLook().dark : kitLook().light); }
    Q_INVOKABLE QVariantMap cardColors(const QVariantMap& st) const {
        CardState c;
        // Any other type, or none, counts as plain; likewise a missing flag below reads as false.
        c.type = st.value("type").toString() == "filled" ? CommonCardType::filled : CommonCardType::plain;
        c.isSelected = st.value("isSelected").toBool();
        c.solidSelected = st.value("solidSelected").toBool();
        c.isError = st.value("isError").toBool();
        c.hovered = st.value("hovered").toBool();
        c.focused = st.value("focused").toBool();
        c.pressed = st.value("pressed").toBool();
        const CardColors out = commonCardColors(st.value("dark").toBool() ? kitLook().dark : kitLook().light, c);
        // A card without a border still gets both border keys, as a transparent colour and a width
        // of 0, so QML never meets an undefined value.
        return {{"background", out.background},
                {"foreground", out.foreground},
                {"icon", out.icon},
                {"borderColor", out.border ? out.border->color : QColor(Qt::transparent)},
                {"borderWidth", out.border ? out.border->width : 0.0}};
    }
    // What a CommonTargetIcon shows: {kind: "placeholder" | "image" | "url", url, image}.
    Q_INVOKABLE QVariantMap targetIcon(const QString& src) const {
        const TargetIconSource s = resolveTargetIcon(src);
        // Indexed by the enum's value, so the names must stay in the order of
        // TargetIconSource::Kind.
        static const char* kinds[] = {"placeholder", "image", "url"};
        return {{"kind", kinds[static_cast<int>(s.kind)]}, {"url", s.url}, {"image", s.image}};
    }
};

void loadFonts() {
    // The emoji family the kit names; the system's colour emoji font stands behind it.
    const QString emoji = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                 QStringLiteral("fonts/truetype/noto/NotoColorEmoji.ttf"));
    if (!emoji.isEmpty()) {
        const int id = QFontDatabase::addApplicationFont(emoji);
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        // Fonts asked for by the kit's family name resolve to the family found in the file. If the
        // file did not load, the list is empty and no substitution is made.
        if (!families.isEmpty()) QFont::insertSubstitution(QStringLiteral("Twemoji"), families.first());
    }
    const QString icons = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                                 QStringLiteral("fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"));
    if (!icons.isEmpty()) QFontDatabase::addApplicationFont(icons);
    // Supplies the family that TargetIconItem uses for its placeholder; it comes from the
    // program's resources, not from the system.
    QFontDatabase::addApplicationFont(QStringLiteral(":/widgets/fonts/Icons.otf"));
}

}  // namespace

void registerWidgetsQml() {
    // Later calls do nothing, so fonts and types are registered once per process. The first call
    // needs a running QGuiApplication, because it loads fonts.
    static bool done = false;
    if (done) return;
    done = true;
    loadFonts();
    qmlRegisterType<GlyphItem>("ZelkVarnel.Widgets", 1, 0, "GlyphIcon");
    qmlRegisterType<CardShapeItem>("ZelkVarnel.Widgets", 1, 0, "CardShape");
    qmlRegisterType<DisabledFilterItem>("ZelkVarnel.Widgets", 1, 0, "DisabledFilter");
    qmlRegisterType<TargetIconItem>("ZelkVarnel.Widgets", 1, 0, "CommonTargetIcon");
    qmlRegisterType<ImageCacheLoader>("ZelkVarnel.Widgets", 1, 0, "ImageCacheLoader");
    qmlRegisterType<KitTimer>("ZelkVarnel.Widgets", 1, 0, "KitTimer");
    qmlRegisterType<TrafficChartItem>("ZelkVarnel.Widgets", 1, 0, "TrafficChart");
    qmlRegisterType<LineChartItem>("ZelkVarnel.Widgets", 1, 0, "LineChart");
    qmlRegisterType<KeyedAnimatedListModel>("ZelkVarnel.Widgets", 1, 0, "KeyedListModel");
    qmlRegisterType<ActivePoller>("ZelkVarnel.Widgets", 1, 0, "ActivePoller");
    qmlRegisterType<ActiveFeed>("ZelkVarnel.Widgets", 1, 0, "ActiveFeed");
    // The factory runs once for each engine, which then owns the object; this is why changes of
    // the look travel through the shared notifier.
    qmlRegisterSingletonType<WidgetsApi>("ZelkVarnel.Widgets", 1, 0, "Widgets",
                                         [](QQmlEngine*, QJSEngine*) -> QObject* { return new WidgetsApi; });
}

}  // namespace app::widgets

#include "quick_items.moc"
