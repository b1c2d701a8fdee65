#include "app/widgets/sheets/row_surface.h"

#include <QPainter>
#include <QQuickWindow>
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
    auto* node = static_cast<QSGGeometryNode*>(old);
    if (!node) {
        node = new QSGGeometryNode;
        auto* geometry = new QSGGeometry(QSGGeometry::defaultAttributes_ColoredPoint2D(), 0, 0,
                                         QSGGeometry::UnsignedShortType);
        geometry->setDrawingMode(QSGGeometry::DrawTriangles);
        node->setGeometry(geometry);
        node->setFlag(QSGNode::OwnsGeometry);
        node->setMaterial(new QSGVertexColorMaterial);
        node->setFlag(QSGNode::OwnsMaterial);
        shapeDirty_ = true;
    }
    QSGGeometry* g = node->geometry();
    // The outline as a polygon; the shape is convex, so each ring point is moved along the mean of
    // its two edges' normals to make the feather's inner and outer rings.
    QPolygonF outline = theme::roundedSuperellipsePath(rect, radii).toFillPolygon();
    if (outline.size() > 1 && outline.first() == outline.last()) outline.removeLast();
    const int n = static_cast<int>(outline.size());
    if (n < 3) {
        delete node;
        return nullptr;
    }
    if (shapeDirty_ || g->vertexCount() != 2 * n) {
        g->allocate(2 * n, 3 * (n - 2) + 6 * n);
        quint16* idx = g->indexDataAsUShort();
        // Vertex 2i is the inner ring, 2i + 1 the outer ring. The fill zigzags between the upper and
        // lower chains from the leftmost point: thin fans from a centre would each span a quarter of
        // the row, which a software rasteriser pays for.
        int start = 0;
        for (int i = 1; i < n; ++i)
            if (outline[i].x() < outline[start].x()) start = i;
        std::vector<quint16> order;
        order.reserve(n);
        order.push_back(static_cast<quint16>(2 * start));
        for (int k = 1, up = 1, down = 1; k < n; ++k) {
            const int i = k % 2 ? (start + up++) % n : (start - down++ + n) % n;
            order.push_back(static_cast<quint16>(2 * i));
        }
        for (int k = 0; k + 2 < n; ++k) {
            *idx++ = order[k];
            *idx++ = order[k + 1];
            *idx++ = order[k + 2];
        }
        for (int i = 0; i < n; ++i) {
            const int j = (i + 1) % n;
            const quint16 in = 2 * i, out = 2 * i + 1, in2 = 2 * j, out2 = 2 * j + 1;
            const quint16 ring[6] = {in, out, in2, in2, out, out2};
            idx = std::copy(std::begin(ring), std::end(ring), idx);
        }
        shapeDirty_ = false;
    }
    auto* v = g->vertexDataAsColoredPoint2D();
    // Winding decides which side is outside.
    double area = 0;
    for (int i = 0; i < n; ++i) {
        const QPointF a = outline[i], b = outline[(i + 1) % n];
        area += a.x() * b.y() - b.x() * a.y();
    }
    const double side = area > 0 ? 1 : -1;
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
        v[2 * i] = vertex(p - m * kFeather, color_, false);
        v[2 * i + 1] = vertex(p + m * kFeather, color_, true);
    }
    colorDirty_ = false;
    node->markDirty(QSGNode::DirtyGeometry);
    return node;
}

}  // namespace app::widgets::sheets
