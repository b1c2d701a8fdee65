// The app's end of the core's pipe for the benchmark scripts, which measure the program users run:
//
//   core_bench_driver run CORE HOME
//       starts CORE through the app's pipe on HOME (its config.yaml written by the caller), applies
//       the profile and starts the listeners as the app does, then prints
//           pid PID
//           applied WALL-MS CPU-MS
//       (from before the start to the apply's answer, and the core's CPU time until then) and stays
//       until its standard input closes, when it closes the pipe and waits for the core to end. A
//       profile that does not load prints "error: ..." and exits 1: the core would run its default.
//   core_bench_driver document HOME
//       writes the 5,000-proxy, 20,000-rule profile that the apply benchmark parses, with its rule
//       sets, into HOME.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/config_document.h"
#include "tests/support/core_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// User and system CPU of a process since it started, in milliseconds.
double CpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; i++) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) {
            stime = std::stol(f);
            break;
        }
    }
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int Run(const std::string& binary, const std::filesystem::path& home) {
    tests::support::CoreClient::Options o;
    o.binary = binary;
    o.stderrFile = (home / "core.log").string();
    const auto t0 = Clock::now();
    auto started = tests::support::CoreClient::Start(o);
    if (!started) {
        std::cout << "error: " << started.Err().Message() << std::endl;
        return 1;
    }
    auto& c = **started;
    try {
        c.Result("initVarnel", {{"home-dir", home.string()}, {"version", 10}});
        c.Result("startLog", nullptr);
        auto err = c.Result("setupConfig", json::object());
        if (!err.is_string() || !err.get<std::string>().empty()) {
            std::cout << "error: the profile did not load: "
                      << (err.is_string() ? err.get<std::string>() : err.dump()) << std::endl;
            return 1;
        }
        const auto t1 = Clock::now();
        const double cpu = CpuMs(c.Pid());
        if (c.Result("startListener", nullptr) != true) {
            std::cout << "error: the listeners did not start" << std::endl;
            return 1;
        }
        std::cout << "pid " << c.Pid() << "\napplied "
                  << std::chrono::duration<double, std::milli>(t1 - t0).count() << " " << cpu << std::endl;
    } catch (const std::exception& e) {
        std::cout << "error: " << e.what() << std::endl;
        return 1;
    }
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    c.ClosePipe();
    if (!c.WaitExit(std::chrono::seconds(10))) {
        c.Kill(SIGKILL);
        c.WaitExit(std::chrono::seconds(10));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run" && argc == 4) return Run(argv[2], argv[3]);
    if (mode == "document" && argc == 3) {
        const std::filesystem::path home = argv[2];
        tests::support::WriteConfigRuleSets(home, {});
        tests::support::WriteFile(home / "config.yaml", tests::support::ConfigDocument({}));
        return 0;
    }
    std::cerr << "usage: core_bench_driver run CORE HOME | document HOME\n";
    return 2;
}
