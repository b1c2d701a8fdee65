// A 20 MiB subscription from nginx through the core's mixed port: the app's download client
// (`Request::getFileResponseForUrl`, through the app's proxy rule on "localhost") beside curl -x on
// the same port, rounds interleaved. Every sample checks the body's size. The app's peak memory is
// the largest resident peak of one download above what the process held as it began (after one
// warm-up, which makes the client's network thread and first buffers). Prints one JSON object
// per sample on standard output, then one for the memory:
//   {"side": "app"|"curl", "seconds": ..., "bytes": ...}
//   {"memory": {"start": ..., "highest": ..., "before": ..., "peak": ..., "body": ...}}
// in bytes: start after a one-byte download (the client made), highest the peak of the whole run
// from there, before and peak those of the round that grew most.
//
//   app_download_bench [rounds]

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/common/coro.h"
#include "app/common/net/http.h"
#include "app/common/net/request.h"
#include "tests/support/core_client.h"
#include "tests/support/curl.h"
#include "tests/support/nginx.h"
#include "tests/support/peer.h"
#include "tests/support/ports.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace net = app::common::net;
namespace support = tests::support;

constexpr std::size_t kBody = 20u << 20;

// kB from /proc/self/status.
long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// Moves the task's value out, as a caller that awaits it does (a Deferred would keep a copy).
template <class T>
QCoro::Task<void> Into(QCoro::Task<T> task, std::optional<T>* out) {
    *out = co_await std::move(task);
}

template <class T>
T Drive(QCoro::Task<T> task) {
    std::optional<T> value;
    auto d = app::common::Start(Into(std::move(task), &value));
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!d.done()) {
        if (Clock::now() > deadline) throw std::runtime_error("a download did not end");
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    d.get();
    return std::move(*value);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qt(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    try {
        support::TempDir root, home;
        {
            // Subscription-like text that does not compress to nothing.
            std::mt19937 random(7);
            std::string body(kBody, ' ');
            for (auto& c : body) c = static_cast<char>('a' + random() % 26);
            std::ofstream(root.Path() / "sub.yaml", std::ios::binary) << body;
            std::ofstream(root.Path() / "tiny", std::ios::binary) << "x";
        }
        auto web = support::Nginx::Start(root.Path());
        if (!web) throw std::runtime_error(web.Err().Message());
        support::CoreClient::Options options;
        options.binary = ZV_CORE_BINARY;
        options.keepHistory = false;
        auto started = support::CoreClient::Start(options);
        if (!started) throw std::runtime_error(started.Err().Message());
        auto& core = *started;
        const int mixed = support::FreePort();
        if (core->Result("initVarnel", {{"home-dir", home.Path().string()}, {"version", 10}}) != true)
            throw std::runtime_error("initVarnel failed");
        std::ofstream(home.Path() / "config.yaml")
            << "mixed-port: " << mixed << "\nmode: rule\nrules:\n  - MATCH,DIRECT\n";
        if (core->Result("setupConfig", nlohmann::json::object()) != "") throw std::runtime_error("setupConfig failed");
        if (core->Result("startListener", nullptr) != true) throw std::runtime_error("startListener failed");

        net::DorvaneHttpOverrides::install([mixed] { return net::RoutingSettings{.started = true, .mixedPort = mixed}; });
        net::Request request("1.0.0");
        const std::string address = "http://localhost:" + std::to_string((*web)->Port()) + "/sub.yaml";
        const std::string proxy = "http://127.0.0.1:" + std::to_string(mixed);

        // A one-byte download first makes the client's network thread and connection; from there
        // on, what the process gains is the downloads' own. Then one warm-up of each side.
        (void)Drive(request.getFileResponseForUrl("http://localhost:" + std::to_string((*web)->Port()) + "/tiny"));
        const long start = StatusKb("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";  // restarts VmHWM
        (void)Drive(request.getFileResponseForUrl(address));
        long highest = StatusKb("VmHWM");
        (void)support::RunCurl({"-x", proxy, "-o", "/dev/null", address});
        long before = 0, peak = 0;
        for (int i = 0; i < rounds; ++i) {
            // The round's peak above what the process held as it began.
            const long held = StatusKb("VmRSS");
            std::ofstream("/proc/self/clear_refs") << "5";  // restarts VmHWM
            const auto t = Clock::now();
            {
                const net::HttpResponse got = Drive(request.getFileResponseForUrl(address));
                if (got.body.size() != kBody) throw std::runtime_error("the app got " + std::to_string(got.body.size()));
            }
            const double seconds = std::chrono::duration<double>(Clock::now() - t).count();
            const long high = StatusKb("VmHWM");
            highest = std::max(highest, high);
            if (high - held > peak - before) {
                before = held;
                peak = high;
            }
            std::printf("{\"side\": \"app\", \"seconds\": %.6f, \"bytes\": %zu}\n", seconds, kBody);

            const auto ran = support::RunCurl(
                {"-x", proxy, "-o", "/dev/null", "-w", "%{time_total} %{size_download}", address});
            double curlSeconds = 0;
            std::size_t curlBytes = 0;
            if (ran.status != 0 || std::sscanf(ran.out.c_str(), "%lf %zu", &curlSeconds, &curlBytes) != 2 ||
                curlBytes != kBody)
                throw std::runtime_error("curl: " + ran.out.substr(0, 200));
            std::printf("{\"side\": \"curl\", \"seconds\": %.6f, \"bytes\": %zu}\n", curlSeconds, curlBytes);
            std::fflush(stdout);
        }
        std::printf("{\"memory\": {\"start\": %ld, \"highest\": %ld, \"before\": %ld, \"peak\": %ld, \"body\": %zu}}\n",
                    start * 1024, highest * 1024, before * 1024, peak * 1024, kBody);
        net::DorvaneHttpOverrides::uninstall();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
