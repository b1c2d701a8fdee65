/*
 * Looks up programs, starts them as children and polls until they serve. A Process owns one child
 * through its pid, with -1 meaning none: Start fills it in, and Stop, Wait and a move each swap it
 * out, so one handle answers for a child at a time. The waits share one pattern, a check every 20
 * ms against a steady-clock deadline, so a change of the system time can't stretch or cut them.
 */
#include "tests/support/peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace tests::support {

std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // Servers are often installed in the sbin directories, which a normal user's PATH may lack.
    // They come last, so a match on PATH wins.
    p += ":/usr/sbin:/sbin";
    size_t start = 0;
    // The bound includes p.size() because the last entry has no colon after it: end becomes
    // p.size(), and start then goes one past it, which ends the loop.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::filesystem::path candidate = std::filesystem::path(p.substr(start, end - start)) / name;
        if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

bool UdpBound(uint16_t port) {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream f(table);
        std::string line;
        // The first line of the table holds the column titles, not a socket.
        std::getline(f, line);
        while (std::getline(f, line)) {
            // "  sl: local_address:port remote ..." with the port in hexadecimal.
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            size_t colon = local.rfind(':');
            // The port is the hexadecimal part after the colon: "0100007F:0035" gives 0x35, port
            // 53.
            if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

}  // namespace

bool WaitForUdpPort(uint16_t port, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (UdpBound(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zvtest-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it gets, so tmpl holds the real name afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

core::Result<Process> Process::Start(const std::vector<std::string>& argv, const std::string& logFile) {
    if (argv.empty()) return core::errors::New("no program");
    std::vector<char*> args;
    // The pointers borrow from argv's strings, which outlive the spawn call; the list must end
    // with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!logFile.empty()) {
        // The actions run in this order in the child: descriptor 1 becomes the log first, then 2
        // is made a copy of it. The other way round, stderr would keep the parent's stdout.
        posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) return core::errors::FromErrno(rc);
    Process p;
    p.pid_ = pid;
    return p;
}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        // The child held so far is stopped first, since its pid is about to be overwritten and
        // nothing could reap it then.
        Stop();
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

bool Process::Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG, 0 means that the child has not ended yet.
    return waitpid(pid_, &status, WNOHANG) == 0;
}

int Process::Stop() {
    if (pid_ <= 0) return 0;
    // The pid is given up before the signals, so a second Stop, or the destructor after it,
    // returns 0 at once.
    pid_t pid = std::exchange(pid_, -1);
    int status = 0;
    kill(pid, SIGTERM);
    // 200 tries 10 ms apart give the child about 2 seconds to leave on SIGTERM before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

int Process::Wait() {
    if (pid_ <= 0) return -1;
    pid_t pid = std::exchange(pid_, -1);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Process::WaitListening(uint16_t port, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Checked on each round, so a program that dies at startup ends the wait at once instead
        // of using up the time-out.
        if (!Running()) return false;
        if (ListensOn(pid_, port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int Run(const std::vector<std::string>& argv, const std::string& logFile) {
    auto p = Process::Start(argv, logFile);
    if (!p) return -1;
    return p->Wait();
}

}  // namespace tests::support
