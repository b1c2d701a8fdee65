#pragma once

// The YAML form of TypedValue, kept out of atomic.h so that only its users include the value model.

#include "core/engine/common/atomic/atomic.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::atomic {

template <class T>
yaml::Value TypedValue<T>::MarshalYAML() const {
    T v = Load();
    if constexpr (detail::IsSharedPtr<T>::value) {
        if (!v) return yaml::Value();
        return yaml::Value(*v);
    } else {
        return yaml::Value(std::move(v));
    }
}

}  // namespace core::atomic
