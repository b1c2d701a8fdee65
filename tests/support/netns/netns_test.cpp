/*
 * Checks that a namespace whose set-up fails half way is removed, and that the usability check
 * reports why it failed. A script named `ip`, put first on PATH, refuses one chosen command, and a
 * listing of /var/run/netns by this process's prefix then shows what was left behind. PATH belongs
 * to the whole process, so the script serves lookups from any thread while its object lives.
 */
#include "tests/support/netns/netns.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tests::netns {
namespace {

// The namespaces of this process still present.
std::vector<std::string> OwnNamespaces() {
    // A directory that cannot be opened gives an empty list, the same as no namespaces.
    std::vector<std::string> names;
    std::string prefix = "zvt-" + std::to_string(::getpid()) + "-";
    if (DIR* dir = ::opendir("/var/run/netns")) {
        while (dirent* e = ::readdir(dir)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) names.push_back(e->d_name);
        }
        ::closedir(dir);
    }
    return names;
}

// Puts an `ip` first on PATH that fails every command containing `failing` and hands the others to
// the real one, as on hosts that create namespaces but cannot configure them.
class FailingIp {
  public:
    // Finds the real `ip` before PATH changes, so that the script can exec it by full path instead
    // of finding itself.
    explicit FailingIp(const std::string& failing) : path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        std::string real;
        // For "/a:/b" the passes try "/a/ip" and "/b/ip"; start is then 6, past the size of 5, and
        // the loop ends.
        for (size_t start = 0; start <= path_.size();) {
            size_t end = path_.find(':', start);
            if (end == std::string::npos) end = path_.size();
            std::string candidate = path_.substr(start, end - start) + "/ip";
            if (real.empty() && ::access(candidate.c_str(), X_OK) == 0) real = candidate;
            start = end + 1;
        }
        char dirTemplate[] = "/tmp/zvt-ip-XXXXXX";
        dir_ = ::mkdtemp(dirTemplate);
        std::ofstream(dir_ + "/ip")
            << "#!/bin/sh\ncase \"$*\" in *'" << failing
            << "'*) echo 'RTNETLINK answers: Operation not permitted' >&2; exit 2;; esac\n"
            << "exec " << real << " \"$@\"\n";
        ::chmod((dir_ + "/ip").c_str(), 0755);
        ::setenv("PATH", (dir_ + ":" + path_).c_str(), 1);
    }
    ~FailingIp() {
        ::setenv("PATH", path_.c_str(), 1);
        ::unlink((dir_ + "/ip").c_str());
        ::rmdir(dir_.c_str());
    }

  private:
    std::string path_, dir_;
};

class Netns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
    }
};

// A constructor that throws gets no destructor call, so it has to delete the namespace itself.
TEST_F(Netns, FailedSetUpRemovesTheNamespace) {
    FailingIp ip("link set lo up");
    std::string name = "zvt-" + std::to_string(::getpid()) + "-broken";
    EXPECT_THROW(Namespace ns(name), std::runtime_error);
    struct stat st;
    EXPECT_NE(::stat(("/var/run/netns/" + name).c_str(), &st), 0);
    EXPECT_EQ(OwnNamespaces(), std::vector<std::string>{});
}

TEST_F(Netns, CheckTriesWhatTheTestsUse) {
    for (const char* failing : {"link set lo up", "type veth", "link set zv"}) {
        SCOPED_TRACE(failing);
        FailingIp ip(failing);
        // Unsupported() would repeat the answer SetUp already cached, made with the real `ip`.
        std::string why = CheckUnsupported();
        EXPECT_NE(why.find("not usable"), std::string::npos) << why;
        EXPECT_NE(why.find("Operation not permitted"), std::string::npos) << why;
        EXPECT_EQ(OwnNamespaces(), std::vector<std::string>{});
    }
    EXPECT_EQ(CheckUnsupported(), "");
    EXPECT_EQ(OwnNamespaces(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tests::netns
