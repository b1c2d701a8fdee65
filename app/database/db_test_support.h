#pragma once

// What the database's tests share: a fresh home directory per test, a database over it, and the
// sqlite3 command-line tool as the independent reader and writer of the file.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "app/database/database.h"

namespace app::database::testing {

inline std::filesystem::path MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-db-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// What a shell command printed on its standard output; `status` receives its exit status.
inline std::string Output(const std::string& command, int* status = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (pipe) {
        const std::size_t n = fread(buf, 1, sizeof buf, pipe);
        if (n == 0) break;
        out.append(buf, n);
    }
    const int rc = pipe ? pclose(pipe) : -1;
    if (status) *status = rc;
    return out;
}

// Runs the sqlite3 tool on `file` with `input` as its standard input; gives what it printed
// (standard error too). `status` receives its exit status.
inline std::string Sqlite3(const std::filesystem::path& file, const std::string& input,
                           int* status = nullptr) {
    const auto script = file.parent_path() / ("input-" + std::to_string(getpid()) + ".sql");
    std::ofstream(script) << input;
    const std::string out =
        Output("sqlite3 -batch '" + file.string() + "' < '" + script.string() + "' 2>&1", status);
    std::filesystem::remove(script);
    return out;
}

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DatabaseTest : public ::testing::Test {
  protected:
    DatabaseTest() : dir_(MakeTempDir()), file_(dir_ / "home" / "database.sqlite") { db_ = Open(); }
    ~DatabaseTest() override {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::unique_ptr<Database> Open() {
        return std::make_unique<Database>([file = file_] { return file; });
    }
    // Closes the connection so that the sqlite3 tool sees a settled file.
    void Settle() { db_->close().get(); }

    template <class T>
    T Get(Query<T> q) {
        return db_->get(std::move(q)).get();
    }
    template <class F>
    auto Run(F fn) {
        return db_->run(std::move(fn)).get();
    }
    void Batch(std::function<void(database::Batch&)> build) { db_->batch(std::move(build)).get(); }

    std::filesystem::path dir_;
    std::filesystem::path file_;
    std::unique_ptr<Database> db_;
};

}  // namespace app::database::testing
