.pragma library
// Material 3 easing and the small interval helpers of the kit's transitions.

// y of the cubic Bézier (0,0)-(x1,y1)-(x2,y2)-(1,1) at x = t.
function cubic(x1, y1, x2, y2, t) {
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    var u = t;
    for (var i = 0; i < 8; ++i) {
        var x = 3 * (1 - u) * (1 - u) * u * x1 + 3 * (1 - u) * u * u * x2 + u * u * u - t;
        var dx = 3 * (1 - u) * (1 - u) * x1 + 6 * (1 - u) * u * (x2 - x1) + 3 * u * u * (1 - x2);
        if (Math.abs(x) < 1e-6 || dx === 0) break;
        u = Math.min(1, Math.max(0, u - x / dx));
    }
    return 3 * (1 - u) * (1 - u) * u * y1 + 3 * (1 - u) * u * u * y2 + u * u * u;
}
function standard(t) { return cubic(0.2, 0.0, 0.0, 1.0, t); }
function standardDecelerate(t) { return cubic(0.0, 0.0, 0.0, 1.0, t); }
function emphasizedDecelerate(t) { return cubic(0.05, 0.7, 0.1, 1.0, t); }
// t mapped onto [begin, end], 0 before and 1 after.
function interval(t, begin, end) { return Math.min(1, Math.max(0, (t - begin) / (end - begin))); }
