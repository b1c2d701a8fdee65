#pragma once

// Generic list helpers.

#include <functional>
#include <ranges>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace core::utils {

// The elements for which pred is true, in order; the input is not changed.
template <std::ranges::input_range R, class Pred>
auto Filter(const R& list, Pred&& pred) {
    std::vector<std::ranges::range_value_t<R>> out;
    for (const auto& v : list) {
        if (std::invoke(pred, v)) out.push_back(v);
    }
    return out;
}

// The converted elements, in order.
template <std::ranges::input_range R, class F>
auto Map(const R& list, F&& convert) {
    using Out = std::decay_t<std::invoke_result_t<F&, std::ranges::range_reference_t<const R>>>;
    std::vector<Out> out;
    if constexpr (std::ranges::sized_range<const R>) out.reserve(std::ranges::size(list));
    for (const auto& v : list) out.push_back(std::invoke(convert, v));
    return out;
}

// The value when ok is true; otherwise the fatal error "operation failed". For start-up look-ups
// that cannot fail in a sound build.
template <class T>
T MustOK(T value, bool ok) {
    if (!ok) throw std::logic_error("operation failed");
    return value;
}

}  // namespace core::utils
