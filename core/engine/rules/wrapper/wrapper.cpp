#include "core/engine/rules/wrapper/wrapper.h"

#include "core/engine/common/gofmt/time.h"

namespace core::rules::wrapper {

namespace {

int64_t nanos(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TimePoint fromNanos(int64_t ns) {
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

TimePoint atomicTime::Load() const { return fromNanos(i_.load()); }

void atomicTime::Store(TimePoint t) { i_.store(nanos(t)); }

TimePoint atomicTime::Swap(TimePoint t) { return fromNanos(i_.exchange(nanos(t))); }

bool atomicTime::CompareAndSwap(TimePoint old, TimePoint t) {
    int64_t expected = nanos(old);
    return i_.compare_exchange_strong(expected, nanos(t));
}

std::string atomicTime::MarshalText() const { return gofmt::FormatRFC3339Nano(Load(), gofmt::Zone::Local()); }

Error atomicTime::UnmarshalText(std::string_view text) {
    Result<gofmt::Time> t = gofmt::ParseRFC3339(text);
    if (!t) return t.Err();
    Store(t->ToTimePoint());
    return {};
}

constant::MatchResult RuleWrapper::Match(constant::Metadata& metadata,
                                         const constant::RuleMatchHelper& helper) const {
    if (disabled.load()) return {};
    constant::MatchResult r = Rule->Match(metadata, helper);
    if (helper.IsDeferred()) return r;
    if (r.matched) {
        Hit();
    } else {
        Miss();
    }
    return r;
}

void RuleWrapper::Hit() const {
    hitCount.fetch_add(1);
    hitAt.Store(std::chrono::system_clock::now());
}

void RuleWrapper::Miss() const {
    missCount.fetch_add(1);
    missAt.Store(std::chrono::system_clock::now());
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
    return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace core::rules::wrapper
