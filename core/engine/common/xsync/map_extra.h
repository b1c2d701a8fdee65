/*
 * Runs fn only for an absent key and stores its result; a present key is kept, and its value
 * returned with true.
 */
#pragma once

#include "core/engine/common/xsync/map.h"

namespace core::xsync {

template <class K, class V>
template <class F>
std::pair<V, bool> Map<K, V>::LoadOrStoreFn(const K& key, F&& fn) {
    return doCompute(
        key,
        [&](const V&, bool loaded) {
            if (loaded) return std::pair<V, ComputeOp>(V{}, ComputeKeep);
            return std::pair<V, ComputeOp>(fn(), ComputeStore);
        },
        1, false);
}

}  // namespace core::xsync
