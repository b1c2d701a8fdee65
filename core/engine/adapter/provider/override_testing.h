#pragma once

// Helpers of this package's tests.

#include <string>

#include <gtest/gtest.h>

#include "core/engine/adapter/provider/override_expr_internal.h"
#include "core/engine/common/yaml/yaml.h"

namespace core::adapter::provider::testing_support {

inline yaml::Value parseYAML(const std::string& text) {
    auto v = yaml::Parse(text);
    EXPECT_TRUE(v.Ok()) << text << ": " << v.Err().Message();
    return v.Ok() ? *v : yaml::Value();
}

inline yaml::Mapping MappingOf(const std::string& text) {
    auto v = yaml::Parse(text);
    EXPECT_TRUE(v) << v.Err().Message();
    return v ? v->AsMapping() : yaml::Mapping();
}

// Strict equality of the language (kinds count, key order does not).
inline bool same(const yaml::Value& a, const yaml::Value& b) {
    overrideBudget budget = overrideBudget::ForMapping();
    return overrideEqual(a, b, budget);
}

}  // namespace core::adapter::provider::testing_support
