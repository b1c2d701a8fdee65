#pragma once

// The windowed best-of-three filter (Kathleen Nichols' algorithm): keeps the best, second-best and
// third-best values seen within a window of "time" (here counted in rounds).

#include <array>
#include <cstdint>

namespace core::congestion_v2 {

// Three-way comparison for maxima: positive when a is better than b.
struct MaxFilter {
    template <typename T>
    int operator()(const T& a, const T& b) const {
        return a > b ? 1 : (a < b ? -1 : 0);
    }
};

template <typename T, typename Compare = MaxFilter>
class WindowedFilter {
  public:
    // unsetByTime: the filter counts as never set while the best entry's time is 0 (else while its
    // value compares equal to a zero value).
    explicit WindowedFilter(int64_t windowLength, bool unsetByTime = false)
        : window_(windowLength), unsetByTime_(unsetByTime) {}

    void SetWindowLength(int64_t window) { window_ = window; }

    void Update(const T& value, int64_t time) {
        bool unset = unsetByTime_ ? est_[0].time == 0 : cmp_(est_[0].sample, T{}) == 0;
        if (unset || cmp_(value, est_[0].sample) >= 0 || time - est_[2].time > window_) {
            Reset(value, time);
            return;
        }
        if (cmp_(value, est_[1].sample) >= 0) {
            est_[1] = est_[2] = {value, time};
        } else if (cmp_(value, est_[2].sample) >= 0) {
            est_[2] = {value, time};
        }
        if (time - est_[0].time > window_) {
            est_[0] = est_[1];
            est_[1] = est_[2];
            est_[2] = {value, time};
            if (time - est_[0].time > window_) {
                est_[0] = est_[1];
                est_[1] = est_[2];
            }
            return;
        }
        if (cmp_(est_[1].sample, est_[0].sample) == 0 && time - est_[1].time > window_ / 4) {
            est_[1] = est_[2] = {value, time};
            return;
        }
        if (cmp_(est_[2].sample, est_[1].sample) == 0 && time - est_[2].time > window_ / 2) {
            est_[2] = {value, time};
        }
    }
    void Reset(const T& value, int64_t time) { est_[0] = est_[1] = est_[2] = {value, time}; }
    void Clear() { est_ = {}; }
    const T& GetBest() const { return est_[0].sample; }
    const T& GetSecondBest() const { return est_[1].sample; }
    const T& GetThirdBest() const { return est_[2].sample; }

  private:
    struct Sample {
        T sample{};
        int64_t time = 0;
    };
    int64_t window_;
    bool unsetByTime_;
    std::array<Sample, 3> est_{};
    Compare cmp_{};
};

}  // namespace core::congestion_v2
