// The connections and dashboard screens' costs against the core's, through the real runner, app
// and core under Xvfb (scripts/bench/app_views_tracker runs it; never in CI):
//   table      2,000 open connections through the core, the Connections table shown at
//              1920x1080: the runner's CPU (the app's poll: decode, sort, diff, paint) against
//              the core's CPU (answering the same getConnections) over the same seconds
//   dashboard  the dashboard shown during a fast nginx-to-curl download through the core: the
//              runner's CPU against the core's over 6 s, and the rate reached
//   requests   new connections at about 1,000 a second once the requests ring is full: the
//              runner's RSS at the start and at the end of the run
// One line of key=value results each on standard output; `frames` is how many frames the window
// swapped over the measured seconds, `scene_graph` which scene graph drew them (under Xvfb the
// software one, as OpenGL there runs on the processor; QSG_RHI_BACKEND=opengl keeps OpenGL).

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/ports.h"
#include "tests/ui/harness.h"

namespace tests::ui {
namespace {

using Clock = std::chrono::steady_clock;

// User plus system CPU seconds of a process, from /proc.
double CpuSeconds(qint64 pid) {
    QFile f(QString("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QString line = QString::fromLatin1(f.readAll());
    const QStringList rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Fields 14 and 15 (utime, stime) are the 12th and 13th after the name.
    return (rest.value(11).toDouble() + rest.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

double RssMb(qint64 pid) {
    QFile f(QString("/proc/%1/statm").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return QString::fromLatin1(f.readAll()).split(' ').value(1).toDouble() * double(::sysconf(_SC_PAGESIZE)) / 1e6;
}

qint64 ChildNamed(qint64 parent, const QString& name) {
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QString line = QString::fromLatin1(stat.readAll());
        const auto open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < 0) continue;
        if (line.mid(open + 1, close - open - 1) == name && line.mid(close + 2).split(' ').value(1).toLongLong() == parent)
            return entry.toLongLong();
    }
    return 0;
}

int Connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A CONNECT tunnel through the proxy to `target`, held open; the socket, or -1.
int Tunnel(std::uint16_t proxy, std::uint16_t target) {
    const int fd = Connect(proxy);
    if (fd < 0) return -1;
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char answer[256];
    const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
    if (n <= 0 || std::string(answer, std::size_t(n)).find(" 200") == std::string::npos) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class TrackerBench : public UnderX {
  protected:
    void SetUp() override {
        UnderX::SetUp();
        if (IsSkipped()) return;
        std::ofstream(web_.Path() / "direct.yaml") << "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
        std::ofstream(web_.Path() / "page.txt") << "page\n";
        std::ofstream big(web_.Path() / "big.bin", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 1024; ++i) big << block;
    }
    tests::support::TempDir web_;
};

TEST_F(TrackerBench, TableDashboardAndRequests) {
    auto nginx = tests::support::Nginx::Start(web_.Path());
    ASSERT_TRUE(nginx) << nginx.Err().Message();
    const std::uint16_t mixed = tests::support::FreePort();
    AppHome home;
    home.writeConfig(TestConfig(mixed));
    AppUnderX app(*x_, home);
    ASSERT_TRUE(StartedAt(app, 1920, 1080));
    StartWithProfile(app, (*nginx)->Url("/direct.yaml"));
    ASSERT_FALSE(HasFatalFailure());
    const qint64 runner = app.pid(), core = ChildNamed(runner, "ZelkVarnelCore");
    ASSERT_GT(core, 0);

    // The frames the window swapped, from the probe, which reads them outside the measured span.
    auto frames = [&] { return Probe(app.probePath(), "dump").value("frames").toInt(); };
    const QString sceneGraph = app.window().value("sceneGraph").toString();
    int framesSeen = 0;
    auto measure = [&](double seconds) {
        const int f0 = frames();
        const double r0 = CpuSeconds(runner), c0 = CpuSeconds(core);
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        app.waitFor([&] { return Clock::now() >= until; }, int(seconds * 1000) + 60000);
        const auto spent = std::pair{CpuSeconds(runner) - r0, CpuSeconds(core) - c0};
        framesSeen = frames() - f0;
        return spent;
    };

    // The dashboard during a fast download.
    {
        QProcess curl;
        curl.start("curl", {"-sS", "-o", "/dev/null", "-w", "%{speed_download}", "--limit-rate", "100M", "-x",
                            QString("http://127.0.0.1:%1").arg(mixed), QString::fromStdString((*nginx)->Url("/big.bin"))});
        ASSERT_TRUE(curl.waitForStarted());
        measure(1);
        // Six seconds: about one frame a second once the updates share one tick.
        const auto [app_cpu, core_cpu] = measure(6);
        QString shown;
        for (const auto& i : app.findAll("speed")) shown += " " + QString(i.text).replace(' ', '_');
        std::printf("dashboard_shown%s\n", qPrintable(shown));
        curl.kill();
        curl.waitForFinished();
        std::printf("dashboard app_cpu=%.3f core_cpu=%.3f ratio=%.3f frames=%d frames_per_s=%.1f scene_graph=%s\n",
                    app_cpu, core_cpu, core_cpu > 0 ? app_cpu / core_cpu : 0.0, framesSeen, framesSeen / 6.0,
                    qPrintable(sceneGraph));
    }

    // 2,000 open tunnels to a listener that holds them, the table shown.
    const int hold = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hold, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(hold, 4096), 0);
    socklen_t len = sizeof at;
    ::getsockname(hold, reinterpret_cast<sockaddr*>(&at), &len);
    const std::uint16_t target = ntohs(at.sin_port);
    std::vector<int> accepted, tunnels;
    std::atomic<bool> accepting = true;
    std::thread acceptor([&] {
        while (accepting) {
            const int fd = ::accept(hold, nullptr, nullptr);
            if (fd >= 0) accepted.push_back(fd);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        const int fd = Tunnel(mixed, target);
        if (fd >= 0) tunnels.push_back(fd);
    }
    app.click(*app.find("nav_activity"));
    ASSERT_TRUE(app.waitForItem("trackerTable"));
    std::printf("table_start runner=%lld\n", static_cast<long long>(runner));
    std::fflush(stdout);
    measure(3);  // the first polls build the rows
    const auto [app_cpu, core_cpu] = measure(20);
    EXPECT_TRUE(app.screenshot(Shot("bench_table_1920x1080")));
    // To the dashboard before the tunnels close; the runner's output meanwhile is read first, as a
    // probe does not read it and a full pipe would hold the runner in the middle of the probe.
    app.waitFor([] { return false; }, 1000);
    app.click(*app.find("nav_dashboard"));
    std::printf("table connections=%zu app_cpu=%.3f core_cpu=%.3f ratio=%.3f per_poll_app_ms=%.1f frames=%d\n",
                tunnels.size(), app_cpu, core_cpu, core_cpu > 0 ? app_cpu / core_cpu : 0.0, app_cpu * 1000 / 20,
                framesSeen);
    for (int fd : tunnels) ::close(fd);
    accepting = false;
    ::shutdown(hold, SHUT_RDWR);
    ::close(hold);
    acceptor.join();
    for (int fd : accepted) ::close(fd);

    // Requests at about 1,000 a second past a full ring, the dashboard shown.
    auto requests = [&](double seconds) {
        std::atomic<bool> stop = false;
        std::atomic<int> sent = 0;
        std::vector<std::thread> workers;
        for (int w = 0; w < 32; ++w) {
            workers.emplace_back([&] {
                const std::string request = "GET " + (*nginx)->Url("/page.txt") + " HTTP/1.1\r\nConnection: close\r\n\r\n";
                while (!stop) {
                    const auto due = Clock::now() + std::chrono::milliseconds(32);
                    if (const int fd = Connect(mixed); fd >= 0) {
                        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                        char b[512];
                        (void)::recv(fd, b, sizeof b, 0);
                        ::close(fd);
                        ++sent;
                    }
                    std::this_thread::sleep_until(due);
                }
            });
        }
        // The harness's wait reads the runner's output meanwhile, so its pipe never fills.
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        app.waitFor([&] { return Clock::now() >= until; }, int(seconds * 1000) + 60000);
        stop = true;
        for (auto& t : workers) t.join();
        return sent.load();
    };
    const int filled = requests(4);
    const double start = RssMb(runner);
    std::vector<double> samples;
    int more = 0;
    for (int i = 0; i < 6; ++i) {
        more += requests(5);
        samples.push_back(RssMb(runner));
    }
    std::printf("requests fill=%d more=%d rate_per_s=%.0f rss_start_mb=%.1f", filled, more, more / 30.0, start);
    for (double s : samples) std::printf(" %.1f", s);
    std::printf("\n");
}

}  // namespace
}  // namespace tests::ui
