#pragma once

// Helpers shared by the package's tests.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace core::config::testing {

inline std::string GoldenPath(const std::string& name) {
    return std::string(ZV_CONFIG_TESTDATA) + "/" + name;
}

// Compares the JSON text with the golden file (pretty-printed, key order kept); ZV_UPDATE_GOLDEN=1
// rewrites the file instead.
inline void ExpectGoldenJSON(const std::string& name, const std::string& json) {
    const std::string text = nlohmann::ordered_json::parse(json).dump(2) + "\n";
    if (std::getenv("ZV_UPDATE_GOLDEN")) {
        std::ofstream(GoldenPath(name)) << text;
        return;
    }
    std::ifstream in(GoldenPath(name));
    ASSERT_TRUE(in) << "missing " << GoldenPath(name);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str(), text) << name;
}

// The message of a failed result, or "" when it succeeded.
template <class R>
std::string ErrText(const R& r) {
    return r ? std::string() : r.Err().Message();
}

}  // namespace core::config::testing
