// The app's own drawings of the Material icons it uses most, in the 24-unit glyph grid.

#include <initializer_list>

#include "app/widgets/glyph.h"

namespace app::widgets {

namespace {

using R = GlyphRole;
using V = std::vector<GlyphVertex>;

// The polylines in the table are all built here. The closed flag is what joins the last point to
// the first, so closed outlines list each corner once and never repeat the start.
GlyphShapePtr poly(V points, bool closed, R role, bool solid = false) {
    return std::make_shared<GlyphPolyline>(std::move(points), closed, role, solid);
}
GlyphShapePtr line(V points) { return poly(std::move(points), false, R::line); }
GlyphShapePtr detail(V points) { return poly(std::move(points), false, R::detail); }
GlyphShapePtr body(V points) { return poly(std::move(points), true, R::body); }
GlyphShapePtr circle(double x, double y, double r, R role, bool solid = false) {
    return std::make_shared<GlyphCircle>(x, y, r, role, solid);
}
GlyphShapePtr box(double l, double t, double r, double b, double radius, R role = R::body) {
    return std::make_shared<GlyphBox>(l, t, r, b, radius, role);
}
GlyphShapePtr arc(double cx, double cy, double r, double start, double sweep, R role = R::line) {
    return std::make_shared<GlyphArc>(cx, cy, r, start, sweep, role);
}
// The data is SVG path text. The callers pass string literals, which live as long as the program,
// so the pointer stays valid however long the shape keeps it.
GlyphShapePtr path(const char* data, R role, bool solid = false) {
    return std::make_shared<GlyphPath>(data, role, solid);
}
// Takes the centres of two circles, not points on their rims. The fixed 2.4 equals the radius of
// the three circles in the one glyph that uses links.
GlyphShapePtr link(Point a, Point b) { return std::make_shared<GlyphLink>(a, b, 2.4, R::line); }

// Elements of an initializer list are const, so the shared pointers are copied into the vector, in
// the order written. Only the sort and chevron_right entries pass true for mirror.
GlyphPtr glyph(std::initializer_list<GlyphShapePtr> shapes, bool mirror = false) {
    return std::make_shared<Glyph>(Glyph{std::vector<GlyphShapePtr>(shapes), mirror});
}

constexpr double kPi = 3.14159265358979;

// One drawing and all the identifiers that show it; aliases share the glyph instead of repeating
// its shapes.
struct Entry {
    std::vector<std::string> ids;
    GlyphPtr glyph;
};

// Returns the outline without repeating the first vertex, so it has to be drawn as a closed
// polyline.
std::vector<GlyphVertex> gear() {
    std::vector<GlyphVertex> v;
    // Eight teeth, three vertices each: 24 vertices alternating between tooth and root radius.
    for (int i = 0; i < 8; ++i) {
        const double a = i * kPi / 4;
        // Turns an angle relative to the tooth's middle, in radians, and a radius into a point
        // around the grid centre (12, 12).
        auto at = [&](double da, double r) {
            return GlyphVertex{12 + r * std::cos(a + da), 12 + r * std::sin(a + da), 0.6};
        };
        // Angles must rise from push to push or the outline crosses itself: -0.2, 0.2, then pi/8
        // (about 0.39), and the next tooth starts at pi/4 - 0.2 (about 0.59). For i = 0 this gives
        // about (21.02, 10.17), (21.02, 13.83) and (18.47, 14.68).
        v.push_back(at(-0.2, 9.2));
        v.push_back(at(0.2, 9.2));
        v.push_back(at(kPi / 8, 7.0));
    }
    return v;
}

// The position of an entry here becomes its glyph index in table(), so inserting one in the middle
// shifts the index of those after it.
std::vector<Entry> makeTable() {
    std::vector<Entry> t;
    auto add = [&t](std::vector<std::string> ids, GlyphPtr g) { t.push_back({std::move(ids), std::move(g)}); };
    add({"add", "add_rounded"}, glyph({line({{12, 5}, {12, 19}}), line({{5, 12}, {19, 12}})}));
    add({"close"}, glyph({line({{6, 6}, {18, 18}}), line({{18, 6}, {6, 18}})}));
    add({"check", "check_rounded"}, glyph({line({{5, 12.5}, {9.8, 17.3, 0.8}, {19, 7}})}));
    add({"more_vert", "keyboard_control"},
        glyph({circle(12, 5.5, 1.6, R::line, true), circle(12, 12, 1.6, R::line, true),
               circle(12, 18.5, 1.6, R::line, true)}));
    // The ring reaches 10.5 + 5.5 * 0.707 = 14.39 on the diagonal, so the handle starting at 14.6
    // begins just outside it.
    add({"search"}, glyph({circle(10.5, 10.5, 5.5, R::line), line({{14.6, 14.6}, {19.5, 19.5}})}));
    // The arc starts at -45 degrees, the point (16.95, 7.05), and sweeps 315, leaving an eighth of
    // the circle open. The arrowhead's corner at (17, 7.1) sits on that start, so moving the arc
    // means moving the head too.
    add({"refresh", "refresh_rounded"},
        glyph({arc(12, 12, 7, -kPi / 4, 1.75 * kPi), line({{17, 3.8}, {17, 7.1, 0.8}, {13.7, 7.1}})}));
    // Two arcs of 144 degrees start on opposite sides, at (5, 12) and (19, 12), which leaves two
    // gaps of 36 degrees. The corners of the arrowheads are exactly those two start points.
    add({"sync", "sync_rounded"},
        glyph({arc(12, 12, 7, kPi, 0.8 * kPi), arc(12, 12, 7, 0, 0.8 * kPi),
               line({{3.2, 8.6}, {5, 12, 0.6}, {8.2, 10.2}}), line({{20.8, 15.4}, {19, 12, 0.6}, {15.8, 13.8}})}));
    add({"sort"}, glyph({line({{4, 7}, {20, 7}}), line({{4, 12}, {15, 12}}), line({{4, 17}, {10, 17}})}, true));
    add({"edit", "edit_rounded"},
        glyph({body({{15.5, 4.5, 1.2}, {19.5, 8.5, 1.2}, {9, 19, 0.6}, {4.5, 19.5, 0.6}, {5, 15, 0.6}}),
               detail({{13, 7}, {17, 11}})}));
    add({"delete_outline", "delete_rounded"},
        glyph({body({{6.5, 7.5, 0.4}, {17.5, 7.5, 0.4}, {16.6, 19, 1.6}, {7.4, 19, 1.6}}), line({{4.5, 7.5}, {19.5, 7.5}}),
               line({{9.5, 7.5}, {9.5, 5, 0.8}, {14.5, 5, 0.8}, {14.5, 7.5}}), detail({{10.3, 10.5}, {10.3, 16}}),
               detail({{13.7, 10.5}, {13.7, 16}})}));
    add({"delete_sweep_outlined"},
        glyph({body({{4.5, 9}, {11.5, 9}, {11, 18.5, 1.2}, {5, 18.5, 1.2}}), line({{3, 9}, {13, 9}}),
               line({{6.5, 9}, {6.5, 6.5, 0.6}, {9.5, 6.5, 0.6}, {9.5, 9}}), line({{15, 8}, {21, 8}}),
               line({{15, 12.5}, {19.5, 12.5}}), line({{15, 17}, {18, 17}}), detail({{8, 11.5}, {8, 16}})}));
    add({"content_copy", "content_copy_rounded"},
        glyph({box(8.5, 8.5, 19.5, 19.5, 2.5), line({{5.5, 15.5}, {4.5, 15.5, 0}, {4.5, 4.5, 2}, {15.5, 4.5}, {15.5, 5.5}})}));
    // The clip is a detail, which is an open polyline, so it repeats (9, 5.5) at the end to close
    // itself. The board stays open at the top, between x = 6.5 and 9.
    add({"content_paste_rounded"},
        glyph({body({{9, 5}, {18.5, 5, 2.5}, {18.5, 20.5, 2.5}, {5.5, 20.5, 2.5}, {5.5, 5, 2.5}, {6.5, 5}}),
               detail({{9, 5.5}, {9, 3.5, 0.6}, {15, 3.5, 0.6}, {15, 7, 0.6}, {9, 7, 0.6}, {9, 5.5}})}));
    add({"qr_code_scanner_rounded"},
        glyph({box(4, 4, 10.5, 10.5, 1.8), box(13.5, 4, 20, 10.5, 1.8), box(4, 13.5, 10.5, 20, 1.8),
               path("M6.2 6.2h2.1v2.1H6.2z", R::detail, true), path("M15.7 6.2h2.1v2.1h-2.1z", R::detail, true),
               path("M6.2 15.7h2.1v2.1H6.2z", R::detail, true), path("M13.5 13.5h2.5v2.5h-2.5z", R::line, true),
               path("M17.5 17.5h2.5v2.5h-2.5z", R::line, true), path("M13.5 17.8h2.2V20h-2.2z", R::line, true)}));
    add({"chevron_right", "chevron_right_rounded"}, glyph({line({{9.5, 6}, {15.5, 12, 1}, {9.5, 18}})}, true));
    add({"expand_more"}, glyph({line({{6, 9.5}, {12, 15.5, 1}, {18, 9.5}})}));
    // This is expand_more reflected about y = 12: 9.5 becomes 14.5 and 15.5 becomes 8.5. Keep the
    // two in step; north_rounded and south_rounded further down are paired the same way.
    add({"expand_less"}, glyph({line({{6, 14.5}, {12, 8.5, 1}, {18, 14.5}})}));
    add({"bolt"}, glyph({body({{13.5, 3, 0.8}, {5.5, 13.5, 0.8}, {11.5, 13.5, 0.3}, {10.5, 21, 0.8}, {18.5, 10.5, 0.8},
                              {12.5, 10.5, 0.3}})}));
    // Negative sweeps run the other way round: the first arc goes from -63 to -117 degrees, the
    // second from 63 to 117, so both are centred on the vertical axis.
    add({"adjust"}, glyph({arc(12, 12, 8, -0.35 * kPi, -0.3 * kPi), arc(12, 12, 8, 0.35 * kPi, 0.3 * kPi),
                           circle(12, 12, 3, R::body)}));
    // The bar ends 5.6 units from the centre on both axes, a distance of 7.92, so it stops just
    // within the ring's radius of 8.
    add({"block"}, glyph({circle(12, 12, 8, R::line), line({{6.4, 17.6}, {17.6, 6.4}})}));
    add({"north_rounded"}, glyph({line({{12, 19.5}, {12, 5}}), line({{6.5, 10.5}, {12, 5, 0.8}, {17.5, 10.5}})}));
    add({"south_rounded"}, glyph({line({{12, 4.5}, {12, 19}}), line({{6.5, 13.5}, {12, 19, 0.8}, {17.5, 13.5}})}));
    // Shared by two entries so that their outlines stay identical; each call makes a new shape.
    auto shield = [] {
        return body({{12, 3, 1.5}, {19, 5.8, 2}, {19, 11.5, 5}, {12, 21, 5}, {5, 11.5, 5}, {5, 5.8, 2}});
    };
    add({"shield_rounded", "shield_outlined", "vpn_lock_rounded"},
        glyph({shield(), circle(12, 10.5, 1.8, R::detail, true), detail({{12, 12}, {12, 15.5}})}));
    // The shaft starts at x = 12, the right edge of the circle with centre 8 and radius 4. Both
    // identifiers get this same drawing.
    add({"key_rounded", "key_off_rounded"},
        glyph({circle(8, 12, 4, R::body), circle(8, 12, 1.3, R::detail, true),
               line({{12, 12}, {20.5, 12}, {20.5, 15}}), line({{17, 12}, {17, 14.5}})}));
    add({"verified_user_rounded"}, glyph({shield(), detail({{8.8, 11.8}, {11.2, 14.2, 0.5}, {15.4, 9.6}})}));
    add({"schedule_rounded"}, glyph({circle(12, 12, 8.5, R::body), detail({{12, 7.5}, {12, 12, 0.5}, {15.2, 14}})}));
    add({"gpp_maybe_rounded"},
        glyph({body({{12, 3.5, 1.2}, {21, 19.5, 1.5}, {3, 19.5, 1.5}}), detail({{12, 9.5}, {12, 13.5}}),
               circle(12, 16.3, 1.1, R::detail, true)}));
    // The drawing is two stacked panels with a dot at the middle height of each: (4.5 + 11) / 2 =
    // 7.75 and (13 + 19.5) / 2 = 16.25.
    add({"public_rounded"}, glyph({box(4, 4.5, 20, 11, 2.2), box(4, 13, 20, 19.5, 2.2),
                                    circle(7.8, 7.75, 1.1, R::detail, true), circle(7.8, 16.25, 1.1, R::detail, true)}));
    add({"layers_rounded"}, glyph({body({{12, 3.5, 0.8}, {20.5, 8.5, 0.8}, {12, 13.5, 0.8}, {3.5, 8.5, 0.8}}),
                                    line({{3.5, 12.5}, {12, 17.5, 0.8}, {20.5, 12.5}}),
                                    line({{3.5, 16}, {12, 21, 0.8}, {20.5, 16}})}));
    // The oval has no helper of its own, so it is made in place. Its top and bottom, 3.5 and 20.5,
    // match those of the circle, 12 - 8.5 and 12 + 8.5.
    add({"hub_rounded"}, glyph({circle(12, 12, 8.5, R::body), std::make_shared<GlyphOval>(8.3, 3.5, 15.7, 20.5, R::detail),
                                 detail({{3.5, 12}, {20.5, 12}})}));
    add({"lan_rounded", "settings_ethernet_rounded"},
        glyph({circle(12, 5.5, 2.4, R::body), circle(5.5, 17.5, 2.4, R::body), circle(18.5, 17.5, 2.4, R::body),
               link({12, 5.5}, {5.5, 17.5}), link({12, 5.5}, {18.5, 17.5}), link({5.5, 17.5}, {18.5, 17.5})}));
    add({"insights_rounded"}, glyph({path("M11 4.5A8 8 0 1 0 19.5 13H11z", R::body),
                                      path("M14 2.5A7.5 7.5 0 0 1 21.5 10H14z", R::body)}));
    // The two literals are joined into one path string. No separator is needed because the second
    // begins with a command letter.
    add({"palette_rounded"},
        glyph({path("M12 3.5a8.5 8.5 0 0 0 0 17c1.3 0 2-.8 2-1.8 0-.6-.3-1-.6-1.4-.3-.4-.5-.8-.5-1.3 0-1 .8-1.8 1.8-1.8h2.1"
                    "c2.1 0 3.7-1.7 3.7-3.8 0-3.8-3.8-6.9-8.5-6.9z",
                    R::body),
               circle(7.5, 12, 1.2, R::detail, true), circle(9.5, 8, 1.2, R::detail, true),
               circle(14.5, 8, 1.2, R::detail, true), circle(17, 11.5, 1.2, R::detail, true)}));
    add({"translate_rounded"},
        glyph({body({{4, 4.5, 2.5}, {20, 4.5, 2.5}, {20, 16.5, 2.5}, {10, 16.5, 0.5}, {6, 20, 0.3}, {6, 16.5, 0.3},
                     {4, 16.5, 2.5}}),
               detail({{8.8, 13.5}, {12, 7, 0.4}, {15.2, 13.5}}), detail({{10, 11.2}, {14, 11.2}})}));
    // The lines stop 0.2 short of the knobs on both sides. In the first row the knob covers 9.5 -
    // 2.3 = 7.2 to 11.8, and the lines end at 7 and resume at 12. Moving a knob means moving both
    // line ends.
    add({"tune", "tune_rounded"},
        glyph({line({{4, 6.5}, {7, 6.5}}), line({{12, 6.5}, {20, 6.5}}), line({{4, 12}, {12, 12}}),
               line({{17, 12}, {20, 12}}), line({{4, 17.5}, {6.5, 17.5}}), line({{11.5, 17.5}, {20, 17.5}}),
               circle(9.5, 6.5, 2.3, R::body), circle(14.5, 12, 2.3, R::body), circle(9, 17.5, 2.3, R::body)}));
    add({"build_rounded"},
        glyph({path("M14.5 3.6a5 5 0 0 0-4.4 6.9l-6 6a1.8 1.8 0 0 0 0 2.5l.9.9a1.8 1.8 0 0 0 2.5 0l6-6a5 5 0 0 0 6.9-4.4"
                    "l-3 3-2.9-.7-.7-2.9 3-3a5 5 0 0 0-2.3-.3z",
                    R::body)}));
    add({"apps_rounded"}, glyph({box(4, 5, 7.5, 8.5, 1), box(4, 10.25, 7.5, 13.75, 1), box(4, 15.5, 7.5, 19, 1),
                                  line({{10.5, 6.75}, {20, 6.75}}), line({{10.5, 12}, {20, 12}}),
                                  line({{10.5, 17.25}, {20, 17.25}})}));
    // The shackle rises from the top edge of the body at (8.5, 10.5) and ends in the air at (15.3,
    // 6.3), which is what makes the lock read as open.
    add({"lock_open_rounded"},
        glyph({box(5, 10.5, 19, 20.5, 2.5), path("M8.5 10.5V7.5a3.5 3.5 0 0 1 6.8-1.2", R::line),
               detail({{12, 14}, {12, 17}})}));
    add({"settings_rounded"}, glyph({poly(gear(), true, R::body), circle(12, 12, 3, R::detail)}));
    {
        // The keys come from a loop, while glyph() takes only a braced list, so this entry fills a
        // vector and builds its Glyph directly.
        std::vector<GlyphShapePtr> keys{box(2.5, 6, 21.5, 18, 2.5)};
        // Two rows of four keys: x is 6.5, 10.17, 13.84 and 17.51, y is 9.5 and 12.3. That leaves
        // room for the long bar at 15.2 inside the box.
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 4; ++col)
                keys.push_back(circle(6.5 + col * 3.67, 9.5 + row * 2.8, 0.9, R::detail, true));
        keys.push_back(detail({{8, 15.2}, {16, 15.2}}));
        t.push_back({{"keyboard_rounded"}, std::make_shared<Glyph>(Glyph{keys, false})});
    }
    // The inner arc runs three quarters of a turn from its top, (12, 11.2), to its left, (9.2,
    // 14), where the last stroke begins.
    add({"cloud_sync_rounded"},
        glyph({path("M7 19a4.5 4.5 0 0 1-.6-9 6 6 0 0 1 11.5 1.3A3.9 3.9 0 0 1 17.5 19z", R::body),
               arc(12, 14, 2.8, -kPi / 2, 1.5 * kPi, R::detail), detail({{12, 10.2}, {13.4, 11.2}}),
               detail({{9.2, 14}, {10, 15.3}})}));
    add({"storage_rounded"}, glyph({box(3.5, 4.5, 20.5, 9, 1.5), box(4.5, 9, 19.5, 19.5, 1.8),
                                     detail({{10, 12.5}, {14, 12.5}})}));
    add({"gavel_rounded"},
        glyph({body({{9.8, 3.6, 0.8}, {15.5, 9.3, 0.8}, {12.5, 12.3, 0.8}, {6.8, 6.6, 0.8}}),
               line({{14, 10.8}, {20, 16.8}}), line({{4, 20.5}, {12, 20.5}})}));
    add({"info_rounded", "info_outline_rounded"},
        glyph({circle(12, 12, 8.5, R::body), circle(12, 8.2, 1.1, R::detail, true), detail({{12, 11}, {12, 16.2}})}));
    add({"memory_rounded"},
        glyph({box(6.5, 6.5, 17.5, 17.5, 2), line({{9.5, 3.5}, {9.5, 6.5}}), line({{14.5, 3.5}, {14.5, 6.5}}),
               line({{9.5, 17.5}, {9.5, 20.5}}), line({{14.5, 17.5}, {14.5, 20.5}}), line({{3.5, 12}, {6.5, 12}}),
               line({{17.5, 12}, {20.5, 12}})}));
    // The screen outline is left open between (14, 16.5) and (19.5, 8), so its stroke does not run
    // through the smaller box standing in that corner.
    add({"devices_rounded"},
        glyph({line({{14, 16.5}, {3, 16.5, 1}, {3, 4.5, 1}, {19.5, 4.5, 1}, {19.5, 8}}), line({{7, 20}, {13.5, 20}}),
               box(16, 10, 21.5, 20, 1.5)}));
    return t;
}

// The flattened form of the entries. The int beside an identifier is an index into glyphs, and
// aliases carry the same one.
struct Table {
    std::vector<GlyphPtr> glyphs;
    std::vector<std::pair<std::string, int>> ids;
};

const Table& table() {
    // Built on the first call and kept afterwards, so the references handed out by the accessors
    // stay valid, and C++ guarantees that concurrent first calls build it once.
    static const Table t = [] {
        Table out;
        for (auto& e : makeTable()) {
            // The size is read before the push below, so it is the index this glyph is about to
            // get: "add" and "add_rounded" both get 0, "close" gets 1. Pushing first would make
            // every index one too high.
            for (auto& id : e.ids) out.ids.emplace_back(id, static_cast<int>(out.glyphs.size()));
            out.glyphs.push_back(e.glyph);
        }
        return out;
    }();
    return t;
}

}  // namespace

// Compares whole identifiers, case included, in table order, so the first match would win if one
// were listed twice. An unknown identifier gives a null pointer, which the caller has to expect.
GlyphPtr appIconGlyph(std::string_view icon) {
    for (const auto& [id, index] : table().ids)
        if (id == icon) return table().glyphs[index];
    return nullptr;
}

// Indices in appIconIdentifiers() refer to positions in this vector; both come from the same
// static table.
const std::vector<GlyphPtr>& appIconGlyphs() { return table().glyphs; }
const std::vector<std::pair<std::string, int>>& appIconIdentifiers() { return table().ids; }

}  // namespace app::widgets
