#include "app/widgets/sheets/row_surface.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGFlatColorMaterial>
#include <QSGGeometryNode>
#include <QSGImageNode>
#include <QSGRendererInterface>
#include <QSGVertexColorMaterial>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/widgets/theme/shape_items.h"

namespace app::widgets::sheets {

namespace {

// The outline is feathered over one pixel (half in, half out) so the edge looks as smooth as the
// painted shape without multisampling.
constexpr float kFeather = 0.5F;
constexpr int kEdgePieces = 4;

QSGGeometry::ColoredPoint2D vertex(QPointF p, const QColor& c, bool clear) {
    QSGGeometry::ColoredPoint2D v;
    const float a = clear ? 0 : static_cast<float>(c.alphaF());
    // The material expects premultiplied colours.
    v.set(static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<uchar>(std::lround(c.red() * a)),
          static_cast<uchar>(std::lround(c.green() * a)), static_cast<uchar>(std::lround(c.blue() * a)),
          static_cast<uchar>(std::lround(255 * a)));
    return v;
}

}  // namespace

RowSurface::RowSurface(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents); }

void RowSurface::setColor(const QColor& c) {
    if (c == color_) return;
    color_ = c;
    colorDirty_ = true;
    emit colorChanged();
    update();
}

void RowSurface::setTopRadius(double r) {
    if (r == top_) return;
    top_ = r;
    shapeDirty_ = true;
    emit shapeChanged();
    update();
}

void RowSurface::setBottomRadius(double r) {
    if (r == bottom_) return;
    bottom_ = r;
    shapeDirty_ = true;
    emit shapeChanged();
    update();
}

void RowSurface::geometryChange(const QRectF& now, const QRectF& before) {
    QQuickItem::geometryChange(now, before);
    if (now.size() != before.size()) {
        shapeDirty_ = true;
        update();
    }
}

QSGNode* RowSurface::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    const QRectF rect = boundingRect();
    if (rect.isEmpty() || color_.alpha() == 0) {
        delete old;
        shapeDirty_ = colorDirty_ = true;
        return nullptr;
    }
    const app::theme::BorderRadius radii{top_, top_, bottom_, bottom_};
    // The software renderer draws no custom geometry: there the shape is painted once per change.
    if (window() && window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        auto* image = static_cast<QSGImageNode*>(old);
        if (!image) {
            image = window()->createImageNode();
            image->setOwnsTexture(true);
            shapeDirty_ = true;
        }
        if (shapeDirty_ || colorDirty_) {
            const qreal dpr = window()->effectiveDevicePixelRatio();
            QImage picture((rect.size() * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
            picture.setDevicePixelRatio(dpr);
            picture.fill(Qt::transparent);
            QPainter p(&picture);
            p.setRenderHint(QPainter::Antialiasing);
            p.fillPath(theme::roundedSuperellipsePath(rect, radii), color_);
            p.end();
            image->setTexture(window()->createTextureFromImage(picture));
            shapeDirty_ = colorDirty_ = false;
        }
        image->setRect(rect);
        return image;
    }
    // The fill is one node with a flat colour, opaque for an opaque colour so the scene graph draws
    // it without blending and skips what lies beneath; the feathered edge is a blended child.
    auto* fill = static_cast<QSGGeometryNode*>(old);
    if (!fill) {
        fill = new QSGGeometryNode;
        auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_Point2D(), 0, 0, QSGGeometry::UnsignedShortType);
        geometry->setDrawingMode(QSGGeometry::DrawTriangles);
        fill->setGeometry(geometry);
        fill->setFlag(QSGNode::OwnsGeometry);
        fill->setMaterial(new QSGFlatColorMaterial);
        fill->setFlag(QSGNode::OwnsMaterial);
        // The edge in four pieces (top, bottom, left, right) whose bounds stay clear of the row's
        // content: one node around the whole row would overlap its text and keep the scene graph
        // from batching the rows' texts together.
        for (int k = 0; k < kEdgePieces; ++k) {
            auto* edge = new QSGGeometryNode;
            geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0, 0,
                                       QSGGeometry::UnsignedShortType);
            geometry->setDrawingMode(QSGGeometry::DrawTriangles);
            edge->setGeometry(geometry);
            edge->setFlag(QSGNode::OwnsGeometry);
            edge->setMaterial(new QSGVertexColorMaterial);
            edge->setFlag(QSGNode::OwnsMaterial);
            fill->appendChildNode(edge);
        }
        shapeDirty_ = colorDirty_ = true;
    }
    if (colorDirty_) {
        static_cast<QSGFlatColorMaterial*>(fill->material())->setColor(color_);
        fill->markDirty(QSGNode::DirtyMaterial);
    }
    if (!shapeDirty_ && !colorDirty_) return fill;
    // The outline as a polygon; the shape is convex, so each ring point is moved along the mean of
    // its two edges' normals to make the feather's inner and outer rings.
    QPolygonF outline = theme::roundedSuperellipsePath(rect, radii).toFillPolygon();
    if (outline.size() > 1 && outline.first() == outline.last()) outline.removeLast();
    const int n = static_cast<int>(outline.size());
    if (n < 3) {
        delete fill;
        shapeDirty_ = colorDirty_ = true;
        return nullptr;
    }
    QSGGeometry* fg = fill->geometry();
    if (shapeDirty_ || fg->vertexCount() != n) {
        fg->allocate(n, 3 * (n - 2));
        // The fill walks down both sides from the top point at once, so each triangle spans only a
        // thin band between neighbouring heights: long thin triangles across the row would each
        // cost a software rasteriser the whole row.
        quint16* idx = fg->indexDataAsUShort();
        int top = 0;
        for (int i = 1; i < n; ++i)
            if (outline[i].y() < outline[top].y()) top = i;
        const auto triangle = [&idx](int p, int q, int r) {
            *idx++ = static_cast<quint16>(p);
            *idx++ = static_cast<quint16>(q);
            *idx++ = static_cast<quint16>(r);
        };
        int a = (top + 1) % n, b = (top + n - 1) % n;
        triangle(top, a, b);
        // Each step takes the next higher point of either side; the sides meet after n - 3 steps.
        for (int step = 0; step < n - 3; ++step) {
            const int na = (a + 1) % n, nb = (b + n - 1) % n;
            if (outline[na].y() <= outline[nb].y()) {
                triangle(a, b, na);
                a = na;
            } else {
                triangle(a, b, nb);
                b = nb;
            }
        }
    }
    // Winding decides which side is outside.
    double area = 0;
    for (int i = 0; i < n; ++i) {
        const QPointF a = outline[i], b = outline[(i + 1) % n];
        area += a.x() * b.y() - b.x() * a.y();
    }
    const double side = area > 0 ? 1 : -1;
    auto* fv = fg->vertexDataAsPoint2D();
    std::vector<QPointF> inner(n), outer(n);
    for (int i = 0; i < n; ++i) {
        const QPointF prev = outline[(i + n - 1) % n], p = outline[i], next = outline[(i + 1) % n];
        const auto normal = [side](QPointF a, QPointF b) {
            const QPointF d = b - a;
            const double len = std::hypot(d.x(), d.y());
            return len > 0 ? QPointF(d.y(), -d.x()) * (side / len) : QPointF();
        };
        QPointF m = normal(prev, p) + normal(p, next);
        const double len = std::hypot(m.x(), m.y());
        m = len > 0 ? m / len : QPointF();
        inner[i] = p - m * kFeather;
        outer[i] = p + m * kFeather;
        fv[i].set(static_cast<float>(inner[i].x()), static_cast<float>(inner[i].y()));
    }
    // Each outline segment goes to the top or bottom piece when it lies within that corner band,
    // else to the left or right side.
    const double topBand = rect.top() + std::min(top_, rect.height() / 2) + 1;
    const double bottomBand = rect.bottom() - std::min(bottom_, rect.height() / 2) - 1;
    std::vector<int> pieces[kEdgePieces];
    for (int i = 0; i < n; ++i) {
        const QPointF a = outline[i], b = outline[(i + 1) % n];
        const int piece = std::max(a.y(), b.y()) <= topBand      ? 0
                          : std::min(a.y(), b.y()) >= bottomBand ? 1
                          : a.x() + b.x() < rect.left() + rect.right() ? 2
                                                                       : 3;
        pieces[piece].push_back(i);
    }
    QSGNode* child = fill->firstChild();
    for (int k = 0; k < kEdgePieces; ++k, child = child->nextSibling()) {
        auto* edge = static_cast<QSGGeometryNode*>(child);
        QSGGeometry* eg = edge->geometry();
        const int segments = static_cast<int>(pieces[k].size());
        if (eg->vertexCount() != 4 * segments) eg->allocate(4 * segments, 6 * segments);
        auto* ev = eg->vertexDataAsColoredPoint2D();
        quint16* idx = eg->indexDataAsUShort();
        for (int s = 0; s < segments; ++s) {
            const int i = pieces[k][s], j = (i + 1) % n;
            ev[4 * s] = vertex(inner[i], color_, false);
            ev[4 * s + 1] = vertex(outer[i], color_, true);
            ev[4 * s + 2] = vertex(inner[j], color_, false);
            ev[4 * s + 3] = vertex(outer[j], color_, true);
            const quint16 b = static_cast<quint16>(4 * s);
            const quint16 quad[6] = {b, static_cast<quint16>(b + 1), static_cast<quint16>(b + 2),
                                     static_cast<quint16>(b + 2), static_cast<quint16>(b + 1),
                                     static_cast<quint16>(b + 3)};
            idx = std::copy(std::begin(quad), std::end(quad), idx);
        }
        edge->markDirty(QSGNode::DirtyGeometry);
    }
    shapeDirty_ = colorDirty_ = false;
    fill->markDirty(QSGNode::DirtyGeometry);
    return fill;
}

}  // namespace app::widgets::sheets
