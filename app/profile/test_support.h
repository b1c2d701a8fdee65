#pragma once

// For the package's tests: the golden files, the base state of a build, and reading fixtures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/json.h"
#include "app/common/qt_test_support.h"
#include "app/models/state.h"
#include "app/models/varnel_config.h"
#include "app/packages/native_api/native_lib.h"

namespace app::profile::testing {

inline std::string Testdata(const std::string& name) { return std::string(ZV_PROFILE_TESTDATA) + "/" + name; }

// The script override runs in the native library; its tests load the one this build made.
inline void InitNativeLib() {
    common::TestApp();
    common::Await(
        native_api::NativeLib::instance().init(ZV_NATIVE_API_LIBRARY, native_api::NativeContentHash()));
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing " + path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares text with the golden file byte for byte; ZV_UPDATE_GOLDEN=1 rewrites the file.
inline void ExpectGoldenText(const std::string& name, const std::string& text) {
    if (std::getenv("ZV_UPDATE_GOLDEN")) {
        std::ofstream(Testdata(name), std::ios::binary | std::ios::trunc) << text;
        return;
    }
    EXPECT_EQ(ReadFile(Testdata(name)), text) << name;
}

// Nine levels of tenfold aliases: a billion nodes once expanded.
inline std::string BillionLaughs() {
    std::string text =
        "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
    for (char c = 'b'; c <= 'i'; ++c) {
        text += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) text += std::string(i ? ",*" : "*") + static_cast<char>(c - 1);
        text += "]\n";
    }
    return text;
}

// A fixed folder: the goldens name it, and no build with it finds files to move.
inline const char* kProfilesPath = "/nonexistent/zelk-varnel/profiles";

// The state of an apply with the default settings, as the setup action fills it.
inline models::MakeRealProfileState BaseState(common::Json raw) {
    common::TestApp();
    const auto& p = models::PatchVarnelConfig::defaults();
    return models::MakeRealProfileState{
        .profilesPath = kProfilesPath,
        .profileId = 7,
        .rawConfig = models::Untyped(std::move(raw)),
        .realPatchConfig = p.copyWith({.tun = p.tun.getRealTun(enums::RouteMode::config)}),
        .defaultUA = "ZelkVarnel/v1.0.0",
    };
}

}  // namespace app::profile::testing
