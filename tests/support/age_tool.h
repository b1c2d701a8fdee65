#pragma once

// Keys and files made by Debian's age and age-keygen, for tests that read what they make.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/home.h"
#include "tests/support/peer.h"

namespace tests::support {

inline bool HaveAgeTools() { return !FindProgram("age").empty() && !FindProgram("age-keygen").empty(); }

// A new identity file in dir: its text and its recipient.
inline std::pair<std::string, std::string> AgeKeygen(const std::filesystem::path& dir, const std::string& name) {
    const std::filesystem::path key = dir / name;
    EXPECT_EQ(Run({FindProgram("age-keygen"), "-o", key.string()}), 0);
    const std::filesystem::path pub = dir / (name + ".pub");
    EXPECT_EQ(Run({"/bin/sh", "-c", "age-keygen -y '" + key.string() + "' > '" + pub.string() + "'"}), 0);
    std::string recipient = ReadFile(pub);
    while (!recipient.empty() && recipient.back() == '\n') recipient.pop_back();
    return {ReadFile(key), recipient};
}

// The plaintext encrypted to the recipients, armored when asked.
inline std::string AgeEncrypt(const std::filesystem::path& dir, const std::string& plaintext,
                              const std::vector<std::string>& recipients, bool armor) {
    const std::filesystem::path in = dir / "plain", out = dir / "enc";
    WriteFile(in, plaintext);
    std::vector<std::string> argv{FindProgram("age"), "-o", out.string()};
    if (armor) argv.push_back("-a");
    for (const auto& r : recipients) argv.insert(argv.end(), {"-r", r});
    argv.push_back(in.string());
    EXPECT_EQ(Run(argv), 0);
    return ReadFile(out);
}

}  // namespace tests::support
