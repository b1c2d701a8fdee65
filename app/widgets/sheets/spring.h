#pragma once

// One damped spring for the kit's motion (the elastic press, the loader's morph): the simulation
// itself, and `Spring`, a value that follows it frame by frame on Qt's animation clock (so a test's
// stepped driver moves it too).

#include <QAbstractAnimation>
#include <QMatrix4x4>
#include <QObject>
#include <optional>

namespace app::widgets::sheets {

struct SpringDescription {
    double mass = 1;
    double stiffness = 100;
    double damping = 20;
};

// The elastic press's swell and release: a damping ratio of 0.593, about 10 % overshoot.
inline constexpr SpringDescription kPressSpring{1, 311, 20.915337817018397};
// Perceptual duration 120 ms without bounce: critically damped.
inline constexpr SpringDescription kTrackSpring{1, 2741.556778080377, 104.71975511965977};
// The loader's morph: damping ratio 0.6.
inline constexpr SpringDescription kLoaderSpring{1, 200, 16.97056274847714};

// The damped harmonic oscillator from `start` to `end` with a starting speed.
class SpringSimulation {
  public:
    SpringSimulation(const SpringDescription& spring, double start, double end, double velocity);
    double x(double t) const;
    double dx(double t) const;
    // Within 1e-3 of the end and slower than 1e-3 per second.
    bool isDone(double t) const;
    double end() const { return end_; }

  private:
    enum class Kind { critical, over, under } kind_;
    double end_, r1_ = 0, r2_ = 0, c1_ = 0, c2_ = 0, w_ = 0;
};

// `_rubberBand`: grows like 0.55 × d near zero and never reaches `limit`.
double rubberBand(double d, double limit);

// The elastic press's paint transform for a w × h box: the swell (longest side grows by `swellExtent`
// at full lift, never more than 25 %), stretched along the pull by half its share of the size, about
// the centre, then moved by the pull.
QMatrix4x4 pressTransform(double w, double h, double swellExtent, double lift, double pullX, double pullY);

// The press's sums for QML, as the singleton `Elastic`.
class ElasticMath : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    Q_INVOKABLE double rubberBand(double d, double limit) const { return sheets::rubberBand(d, limit); }
    Q_INVOKABLE QMatrix4x4 pressMatrix(double w, double h, double swellExtent, double lift, double pullX,
                                       double pullY) const {
        return pressTransform(w, h, swellExtent, lift, pullX, pullY);
    }
};

class Spring;

// Drives a Spring from Qt's animation timer; runs only while a simulation is unfinished.
class SpringTicker : public QAbstractAnimation {
  public:
    explicit SpringTicker(Spring* owner);
    int duration() const override { return -1; }

  protected:
    void updateCurrentTime(int ms) override;

  private:
    Spring* owner_;
};

class Spring : public QObject {
    Q_OBJECT
    Q_PROPERTY(double value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(double target READ target NOTIFY targetChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)

  public:
    explicit Spring(QObject* parent = nullptr);
    double value() const { return value_; }
    // Jumps to `v` and stops any running simulation.
    void setValue(double v);
    double target() const { return target_; }
    bool running() const { return sim_.has_value(); }
    // The running simulation's speed now; 0 when at rest.
    Q_INVOKABLE double velocity() const;
    // A new run toward `target` from the current value and speed; `kind` is "press", "track" or
    // "loader". Retargeting mid-flight keeps the ticker's time base, so position and speed carry.
    Q_INVOKABLE void springTo(const QString& kind, double target);
    // As springTo, with the starting speed given instead of the current one.
    Q_INVOKABLE void springFrom(const QString& kind, double target, double startVelocity);
    void start(const SpringDescription& spring, double target, double startVelocity);
    void tick(double elapsedSeconds);
    Q_INVOKABLE void stop();

  signals:
    void valueChanged();
    void targetChanged();
    void runningChanged();
    void settled();

  private:
    double value_ = 0, target_ = 0;
    std::optional<SpringSimulation> sim_;
    SpringTicker ticker_;
    double elapsed_ = 0, simStart_ = 0;
};

}  // namespace app::widgets::sheets
