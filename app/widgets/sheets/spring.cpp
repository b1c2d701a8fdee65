/*
 * Runs damped springs from their closed-form solution, so a late or skipped frame adds no error to
 * the value. A ticker hands elapsed seconds to the spring, which reads its simulation at the time
 * since that simulation began, until both distance and speed are small. A new target swaps the
 * simulation while the clock runs on. The pull and press helpers are plain functions that share no
 * state with the spring.
 */
#include "app/widgets/sheets/spring.h"

#include <algorithm>
#include <cmath>

namespace app::widgets::sheets {

namespace {

constexpr double kSpringTolerance = 1e-3;

const SpringDescription& descriptionOf(const QString& kind) {
    if (kind == QLatin1String("track")) return kTrackSpring;
    if (kind == QLatin1String("loader")) return kLoaderSpring;
    return kPressSpring;
}

double finiteOrElse(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

SpringSimulation::SpringSimulation(const SpringDescription& spring, double start, double end, double velocity)
    : end_(end) {
    const double m = spring.mass, k = spring.stiffness, c = spring.damping;
    const double d = start - end;
    // The sign picks the solution, and c1_ and c2_ are set so that x(0) is start and dx(0) is
    // velocity. With m = 1 and k = 100, c = 20 gives cmk = 0, the critical case; c = 12 gives cmk
    // = -256, the under case with r1_ = -6 and w_ = 8.
    const double cmk = c * c - 4 * m * k;
    // The track spring is critical up to rounding.
    if (std::abs(cmk) <= 1e-9 * c * c) {
        // This close to zero, r2_ - r1_ or w_ would be about 0, and the other two solutions divide
        // by them.
        kind_ = Kind::critical;
        r1_ = -c / (2 * m);
        c1_ = d;
        c2_ = velocity - r1_ * d;
    } else if (cmk > 0) {
        kind_ = Kind::over;
        r1_ = (-c - std::sqrt(cmk)) / (2 * m);
        r2_ = (-c + std::sqrt(cmk)) / (2 * m);
        c2_ = (velocity - r1_ * d) / (r2_ - r1_);
        c1_ = d - c2_;
    } else {
        kind_ = Kind::under;
        w_ = std::sqrt(4 * m * k - c * c) / (2 * m);
        r1_ = -c / (2 * m);
        c1_ = d;
        c2_ = (velocity - r1_ * d) / w_;
    }
}

double SpringSimulation::x(double t) const {
    switch (kind_) {
        case Kind::critical:
            return end_ + (c1_ + c2_ * t) * std::exp(r1_ * t);
        case Kind::over:
            return end_ + c1_ * std::exp(r1_ * t) + c2_ * std::exp(r2_ * t);
        case Kind::under:
            return end_ + std::exp(r1_ * t) * (c1_ * std::cos(w_ * t) + c2_ * std::sin(w_ * t));
    }
    return end_;
}

double SpringSimulation::dx(double t) const {
    switch (kind_) {
        case Kind::critical: {
            const double e = std::exp(r1_ * t);
            return r1_ * (c1_ + c2_ * t) * e + c2_ * e;
        }
        case Kind::over:
            return c1_ * r1_ * std::exp(r1_ * t) + c2_ * r2_ * std::exp(r2_ * t);
        case Kind::under: {
            const double e = std::exp(r1_ * t);
            return e * (c1_ * (r1_ * std::cos(w_ * t) - w_ * std::sin(w_ * t)) +
                        c2_ * (r1_ * std::sin(w_ * t) + w_ * std::cos(w_ * t)));
        }
    }
    return 0;
}

bool SpringSimulation::isDone(double t) const {
    // Speed counts as well as distance, because an underdamped spring passes through its end while
    // still moving.
    return std::abs(x(t) - end_) < kSpringTolerance && std::abs(dx(t)) < kSpringTolerance;
}

double rubberBand(double d, double limit) {
    if (!std::isfinite(d) || !(limit > 0) || d == 0) return 0;
    // Starts at a slope of 0.55 and flattens toward limit: with limit 100, d = 100 gives about
    // 35.5.
    const double v = limit * (1 - 1 / (std::abs(d) * 0.55 / limit + 1));
    return d < 0 ? -v : v;
}

QMatrix4x4 pressTransform(double w, double h, double swellExtent, double lift, double pullX, double pullY) {
    QMatrix4x4 m;
    const double longest = std::max(w, h);
    if (!(w > 0) || !(h > 0) || !std::isfinite(longest)) return m;
    lift = finiteOrElse(lift, 0);
    pullX = finiteOrElse(pullX, 0);
    pullY = finiteOrElse(pullY, 0);
    // At lift 1 the longest side grows by swellExtent, capped at a quarter of its length: 8 on a
    // 100 by 40 item gives g = 0.08, a scale of 1.08 both ways.
    const double g = std::min(std::max(finiteOrElse(swellExtent, 0), 0.0) / longest, 0.25);
    const double s = 1 + lift * g;
    const double sx = s * (1 + std::abs(pullX) / w * 0.5), sy = s * (1 + std::abs(pullY) / h * 0.5);
    const double cx = w / 2, cy = h / 2;
    // Points are scaled first and shifted after, so the item's centre lands at its old place plus
    // the pull.
    m.translate(float(cx * (1 - sx) + pullX), float(cy * (1 - sy) + pullY));
    m.scale(float(sx), float(sy));
    return m;
}

SpringTicker::SpringTicker(Spring* owner) : QAbstractAnimation(owner), owner_(owner) {}

void SpringTicker::updateCurrentTime(int ms) { owner_->tick(ms / 1000.0); }

Spring::Spring(QObject* parent) : QObject(parent), ticker_(this) {}

void Spring::setValue(double v) {
    v = finiteOrElse(v, 0);
    // Comes before the equality check, so setting the current value still halts a moving spring.
    stop();
    if (v == value_) return;
    value_ = v;
    emit valueChanged();
}

double Spring::velocity() const { return sim_ ? sim_->dx(elapsed_ - simStart_) : 0; }

void Spring::springTo(const QString& kind, double target) { start(descriptionOf(kind), target, velocity()); }

void Spring::springFrom(const QString& kind, double target, double startVelocity) {
    start(descriptionOf(kind), target, startVelocity);
}

void Spring::start(const SpringDescription& spring, double target, double startVelocity) {
    target = finiteOrElse(target, 0);
    const bool wasRunning = sim_.has_value();
    sim_.emplace(spring, value_, target, finiteOrElse(startVelocity, 0));
    if (target != target_) {
        target_ = target;
        emit targetChanged();
    }
    if (ticker_.state() != QAbstractAnimation::Running) {
        elapsed_ = simStart_ = 0;
        ticker_.start();
    } else {
        // The ticker's clock isn't restarted: after a new target at 0.4 s, a tick at 0.416 s reads
        // the new simulation at 0.016 s.
        simStart_ = elapsed_;
    }
    if (!wasRunning) emit runningChanged();
}

void Spring::tick(double elapsedSeconds) {
    if (!sim_) return;
    elapsed_ = elapsedSeconds;
    const double t = elapsed_ - simStart_;
    if (sim_->isDone(t)) {
        // Lands exactly on the target, dropping the remainder below the tolerance.
        value_ = target_;
        sim_.reset();
        ticker_.stop();
        emit valueChanged();
        emit runningChanged();
        emit settled();
        return;
    }
    value_ = sim_->x(t);
    emit valueChanged();
}

// Leaves the value where it is and doesn't emit settled(), which marks an arrival at the target.
void Spring::stop() {
    if (!sim_) return;
    sim_.reset();
    ticker_.stop();
    emit runningChanged();
}

}  // namespace app::widgets::sheets
