// Queries per second of the nameserver clients over QUIC against DoH over HTTP/2, in one run:
//
//   dns_transports_bench [SECONDS] [CONCURRENCY] [ROUNDS] [ROW]
//
// ROW ("doq" or "doh3") measures that client alone after HTTP/2, for a profile of one transport.
// DoH over HTTP/2 goes straight to unbound's HTTPS endpoint, which answers from its local data. No
// Debian resolver speaks DoQ or DoH over HTTP/3: those clients go to the tests' front on the QUIC
// wrapper (a process of its own: this program run as
// "dns_transports_bench front doq|doh3 PORT UPSTREAM CERT KEY forward|local"), each row twice: once
// through a front that passes the query to a second unbound on UDP with the same local data, and
// once to a front that answers from that data itself, like for like with unbound's HTTPS endpoint.
// Each round runs every client for SECONDS with CONCURRENCY queries in flight spread over the
// runtime's loops; the table gives the median rate, its ratio to HTTP/2's and the median CPU per
// query of this process (the clients) and of its children (the fronts and unbound). Only answers of
// NOERROR with the served address count.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/dns/doh.h"
#include "core/engine/dns/doq.h"
#include "tests/support/dns/dns_peers.h"
#include "tests/support/doh/doh_peers.h"
#include "tests/support/doq/doq_front.h"
#include "tests/support/ports.h"

using namespace core;
using Clock = std::chrono::steady_clock;

namespace {

// What a.example. is served as.
const std::array<uint8_t, 4> kServedA = {10, 0, 0, 1};
const std::vector<uint8_t> kServed(kServedA.begin(), kServedA.end());

bool servedAnswer(const dnsmsg::Msg& m) {
    return m.Rcode == dnsmsg::RcodeSuccess && m.Answer.size() == 1 &&
           m.Answer[0].Hdr.Rrtype == dnsmsg::TypeA && m.Answer[0].Data == kServed;
}

runtime::Task<void> worker(dns::dnsClientPtr c, Clock::time_point until, std::shared_ptr<std::atomic<uint64_t>> ok,
                           std::shared_ptr<std::atomic<uint64_t>> failed) {
    dnsmsg::Msg q;
    q.SetQuestion("a.example.", dnsmsg::TypeA);
    while (Clock::now() < until) {
        Result<dnsmsg::Msg> r = co_await c->ExchangeContext(runtime::Context::Background(), q);
        if (r && servedAnswer(*r)) {
            ok->fetch_add(1);
        } else {
            failed->fetch_add(1);
        }
    }
}

// CPU seconds (user and system) of this process.
double selfCPU() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// CPU seconds of this process's live children (the fronts and unbound), from /proc.
double childrenCPU() {
    double total = 0;
    const long tick = sysconf(_SC_CLK_TCK);
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream f(line.substr(close + 2));
        std::string field;
        long ppid = 0;
        unsigned long long utime = 0, stime = 0;
        f >> field >> ppid;
        if (ppid != getpid()) continue;
        for (int i = 0; i < 9; ++i) f >> field;  // fields 5 to 13
        f >> utime >> stime;
        total += double(utime + stime) / double(tick);
    }
    closedir(d);
    return total;
}

struct Measured {
    double rate = 0;
    double clientUs = 0;  // CPU per query of this process, microseconds
    double serverUs = 0;  // of its children
};

Measured measure(const dns::dnsClientPtr& c, double seconds, int concurrency) {
    auto ok = std::make_shared<std::atomic<uint64_t>>(0);
    auto failed = std::make_shared<std::atomic<uint64_t>>(0);
    const double cpu0 = selfCPU(), child0 = childrenCPU();
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::future<void>> done;
    for (int i = 0; i < concurrency; ++i) {
        auto& loop = runtime::LoopAt(size_t(i) % runtime::LoopCount());
        done.push_back(boost::asio::co_spawn(runtime::LoopExecutor(loop), worker(c, until, ok, failed),
                                             boost::asio::use_future));
    }
    for (auto& d : done) d.get();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = selfCPU() - cpu0, child = childrenCPU() - child0;
    if (failed->load() > 0)
        std::fprintf(stderr, "  %llu queries failed or got another answer\n",
                     (unsigned long long)failed->load());
    const double n = double(std::max<uint64_t>(ok->load(), 1));
    return {double(ok->load()) / elapsed, cpu / n * 1e6, child / n * 1e6};
}

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int front(char** argv) {
    tests::support::TestPki pki;
    pki.certPem = readFile(argv[5]);
    pki.keyPem = readFile(argv[6]);
    auto f = tests::doq::Front::Start(pki, argv[4], std::string(argv[2]) == "doh3", false,
                                      uint16_t(std::stoul(argv[3])));
    if (!f) {
        std::fprintf(stderr, "%s\n", f.Err().Message().c_str());
        return 1;
    }
    if (std::string(argv[7]) == "local") {
        (*f)->SetLocal("a.example.", kServedA);
        (*f)->SetAnswer(tests::doq::Answer::Local);
    }
    for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "front") return front(argv);
    const double seconds = argc > 1 ? std::stod(argv[1]) : 5;
    const int concurrency = argc > 2 ? std::stoi(argv[2]) : 32;
    const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
    const std::vector<std::string> data = {"a.example. 60 IN A 10.0.0.1"};
    auto pki = tests::support::MakeTestPki("ec", {"DNS:bench.test", "IP:127.0.0.1"});
    if (!pki || ca::AddCertificate(pki->caPem)) {
        std::fprintf(stderr, "no test certificate\n");
        return 1;
    }
    auto https = tests::doh::UnboundHTTPS::Start(*pki, data);
    auto udp = tests::dns::Unbound::Start(data);
    if (!https || !udp) {
        std::fprintf(stderr, "unbound did not start\n");
        return 1;
    }
    struct Row {
        std::string name;
        std::string kind;  // "h2", "doq" or "doh3"
        dns::dnsClientPtr client;
        std::vector<double> rates, clientUs, serverUs;
    };
    std::vector<Row> rows;
    rows.push_back(
        {.name = "DoH HTTP/2",
         .kind = "h2",
         .client = dns::newDoHClient("https://127.0.0.1:" + std::to_string((*https)->Port()) + "/dns-query",
                                     nullptr, false, {}, nullptr, "")});
    // Each front either passes the query to unbound or answers it itself, as unbound's HTTPS
    // endpoint does from its local data.
    std::vector<tests::support::Process> fronts;
    for (const char* mode : {"forward", "local"}) {
        for (const char* kind : {"doq", "doh3"}) {
            const uint16_t port = tests::support::FreeUDPPort();
            auto p = tests::support::Process::Start({"/proc/self/exe", "front", kind, std::to_string(port),
                                                     udp->Addr(), pki->certPath.string(),
                                                     pki->keyPath.string(), mode});
            if (!p || !tests::support::WaitForUdpPort(port)) {
                std::fprintf(stderr, "the fronts did not start\n");
                return 1;
            }
            fronts.push_back(std::move(*p));
            const std::string to = "127.0.0.1:" + std::to_string(port);
            const std::string via = std::string(mode) == "local" ? " (front answers)" : " (front, unbound)";
            if (std::string(kind) == "doq") {
                rows.push_back(
                    {.name = "DoQ" + via, .kind = kind, .client = dns::newDoQ(to, nullptr, {}, nullptr, "")});
            } else {
                rows.push_back({.name = "DoH HTTP/3" + via,
                                .kind = kind,
                                .client = dns::newDoHClient("https://" + to + "/dns-query", nullptr, false,
                                                            {{"h3", "true"}}, nullptr, "")});
            }
        }
    }
    const std::string only = argc > 4 ? argv[4] : "";
    auto wanted = [&](const Row& r) { return only.empty() || r.kind == "h2" || r.kind == only; };
    for (Row& r : rows) (void)measure(r.client, 0.5, 4);  // connections up, caches warm
    for (int round = 0; round < rounds; ++round)
        for (Row& r : rows)
            if (wanted(r)) {
                const Measured m = measure(r.client, seconds, concurrency);
                r.rates.push_back(m.rate);
                r.clientUs.push_back(m.clientUs);
                r.serverUs.push_back(m.serverUs);
            }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double base = median(rows[0].rates);
    std::printf(
        "| client | queries/s (median of %d) | ratio to HTTP/2 | CPU us/query client | servers |\n"
        "|---|---|---|---|---|\n",
        rounds);
    for (Row& r : rows)
        if (!r.rates.empty())
            std::printf("| %s | %.0f | %.2f | %.1f | %.1f |\n", r.name.c_str(), median(r.rates),
                        median(r.rates) / base, median(r.clientUs), median(r.serverUs));
    // What runs on the runtime's loops ends before they do.
    for (Row& r : rows) r.client.reset();
    runtime::Shutdown();
    return 0;
}
