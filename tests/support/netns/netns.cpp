/*
 * Builds small test networks from Linux network namespaces and runs simple TCP and UDP peers in
 * them. A topology holds a client and a server namespace; each link added joins them by a veth
 * pair, or by two TUN devices with a forwarding thread when a delay is wanted and netem has been
 * found missing. Devices and addresses are set up by running ip and tc as child programs, while
 * sockets and TUN descriptors are opened on a short-lived thread that has entered the namespace.
 * Background threads are stopped and joined before the descriptors they use are closed, and a
 * topology drops its forwarders before its namespaces.
 */
#include "tests/support/netns/netns.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <tuple>

namespace tests::netns {

namespace {

using Clock = std::chrono::steady_clock;

// Process-wide, so that devices and namespaces of several topologies alive at once get different
// numbers. Both are incremented before use, so the first number is 1.
std::atomic<int> linkCounter{0};
std::atomic<int> topologyCounter{0};

// Reads errno, so it has to be called before any cleanup such as close, which may change it.
std::string sysText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string joinArgs(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

// Exit status and combined output of a program.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    // Close-on-exec keeps the original pipe ends out of the new program; the copies that dup2
    // makes on 1 and 2 do not inherit that flag, so the output still arrives. The parent closes
    // its write end after the fork, as otherwise the read below would never see end of file.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error(sysText("pipe"));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(sysText("fork"));
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    // The output is drained before waitpid: a child that fills the pipe would block in its write
    // and never exit if the parent waited first.
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buf, sizeof(buf));
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that could not be executed gives 127 from the child's _exit; one ended by a signal
    // has no exit status and gives 128.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, out};
}

bool isIPv6(const std::string& cidr) { return cidr.find(':') != std::string::npos; }

// The hardware address of a device ("link/ether xx:xx:...").
std::string macOf(const Namespace& ns, const std::string& dev) {
    std::string out = ns.Ip({"-o", "link", "show", "dev", dev});
    size_t at = out.find("link/ether ");
    if (at == std::string::npos) throw std::runtime_error("no hardware address on " + dev + ": " + out);
    // Moves past the label to the address itself, which runs to the next space: "link/ether
    // 02:00:00:00:00:01 brd ..." gives "02:00:00:00:00:01".
    at += std::strlen("link/ether ");
    return out.substr(at, out.find(' ', at) - at);
}

// Permanent neighbour entries on dev for the peer's addresses ("10.201.1.2/24").
void pinNeighbours(const Namespace& ns, const std::string& dev, const std::vector<std::string>& peerAddrs,
                   const std::string& mac) {
    for (const auto& cidr : peerAddrs) {
        std::string addr = cidr.substr(0, cidr.find('/'));
        // "replace" also succeeds when an entry for the address exists, where "add" would fail. A
        // permanent entry is neither resolved nor aged out.
        ns.Ip({"neigh", "replace", addr, "lladdr", mac, "dev", dev, "nud", "permanent"});
    }
}

// Namespaces of earlier runs whose process is gone.
void removeStale() {
    DIR* dir = ::opendir("/var/run/netns");
    if (!dir) return;
    // Names are collected first and deleted after closedir, so the directory does not change while
    // it is being read.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind("zvt-", 0) != 0) continue;
        // atoi stops at the first character that is not a digit, so "zvt-4242-7-c" gives 4242. A
        // name without a number gives 0 and is left alone by the check below.
        pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 4));
        // Signal 0 only tests whether the process exists. ESRCH alone means it is gone; another
        // error, such as EPERM, means a live process that may still use its namespace.
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : stale) run({"ip", "netns", "del", name});
}

// The device is created in the network namespace of the calling thread, hence the calls through
// Namespace::Run. It is not made persistent, so it disappears when the descriptor is closed.
// Non-blocking mode is what lets DelayLine read until nothing is left.
int openTun(const std::string& name) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error(sysText("open /dev/net/tun"));
    ifreq ifr{};
    // IFF_NO_PI leaves out the packet information header, so each read and write is one bare IP
    // packet.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // ifr starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        std::string why = sysText("TUNSETIFF " + name);
        ::close(fd);
        throw std::runtime_error(why);
    }
    return fd;
}

// A socket on [::]:port that takes both families; gives the fd and the port it got.
std::pair<int, uint16_t> dualStackSocket(const Namespace& ns, int type, uint16_t port) {
    int fd = -1;
    uint16_t got = 0;
    // A socket belongs to the namespace it was created in, whichever thread uses it later. Only
    // the creation has to run inside; the descriptor then works from the caller's thread.
    ns.Run([&] {
        fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(sysText("socket"));
        int zero = 0, one = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
            std::string why = sysText("bind");
            ::close(fd);
            throw std::runtime_error(why);
        }
        // With port 0 the kernel picks a free port, so the number is read back from the bound
        // socket.
        socklen_t len = sizeof(sa);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        got = ntohs(sa.sin6_port);
    });
    return {fd, got};
}

std::string peerText(const sockaddr_in6& sa) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof(text));
    std::string addr = text;
    if (addr.rfind("::ffff:", 0) == 0 && addr.find('.') != std::string::npos) addr = addr.substr(7);
    return addr;
}

}  // namespace

// Forwards IP packets between a TUN device in each namespace, holding those from the server side
// back by the delay.
class DelayLine {
  public:
    // Takes over both descriptors, which the destructor closes. The thread starts in the body,
    // once the members that loop() reads are set.
    DelayLine(int clientFd, int serverFd, std::chrono::milliseconds delay)
        : clientFd_(clientFd), serverFd_(serverFd), delay_(delay), wake_(::eventfd(0, EFD_CLOEXEC)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~DelayLine() {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof(one));
        thread_.join();
        ::close(clientFd_);
        ::close(serverFd_);
        ::close(wake_);
    }

  private:
    void loop() {
        // Packets from the server side with the time each is due. The delay is the same for all,
        // so the order of arrival is also the order of due times and only the front needs
        // checking.
        std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> held;
        std::vector<uint8_t> buf(65536);
        for (;;) {
            int timeout = -1;
            if (!held.empty()) {
                // Rounded up, so poll does not return just short of the due time and spin: 0.4 ms
                // left waits 1 ms. An overdue packet gives 0, because a negative timeout would
                // make poll wait without limit.
                auto wait =
                    std::chrono::ceil<std::chrono::milliseconds>(held.front().first - Clock::now()).count();
                timeout = wait < 0 ? 0 : static_cast<int>(wait);
            }
            pollfd fds[3] = {{clientFd_, POLLIN, 0}, {serverFd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int n = ::poll(fds, 3, timeout);
            // After EINTR the revents fields are still 0 from the initialisation, so the round
            // goes on and only sends what is due.
            if (n < 0 && errno != EINTR) return;
            if (fds[2].revents) return;
            if (fds[0].revents & POLLIN) {
                ssize_t got;
                while ((got = ::read(clientFd_, buf.data(), buf.size())) > 0) {
                    (void)!::write(serverFd_, buf.data(), static_cast<size_t>(got));
                }
            }
            if (fds[1].revents & POLLIN) {
                ssize_t got;
                while ((got = ::read(serverFd_, buf.data(), buf.size())) > 0) {
                    // Stamped when read, so time spent waiting in the queue counts towards the
                    // delay.
                    held.emplace_back(Clock::now() + delay_,
                                      std::vector<uint8_t>(buf.begin(), buf.begin() + got));
                }
            }
            auto now = Clock::now();
            while (!held.empty() && held.front().first <= now) {
                (void)!::write(clientFd_, held.front().second.data(), held.front().second.size());
                held.pop_front();
            }
        }
    }

    int clientFd_, serverFd_;
    std::chrono::milliseconds delay_;
    int wake_;
    std::thread thread_;
};

std::string Exec(const std::vector<std::string>& argv) {
    auto [status, out] = run(argv);
    if (status != 0)
        throw std::runtime_error(joinArgs(argv) + " failed (" + std::to_string(status) + "): " + out);
    return out;
}

std::string Unsupported() {
    // The probe runs once per process and its answer is kept; CheckUnsupported itself probes again
    // at each call.
    static const std::string reason = CheckUnsupported();
    return reason;
}

std::string CheckUnsupported() {
    if (::geteuid() != 0) return std::string("needs root to create network namespaces");
    auto [status, out] = run({"ip", "-V"});
    if (status != 0) return std::string("needs the ip program (iproute2)");
    removeStale();
    // What the tests do, not only `ip netns add`: some hosts create namespaces but cannot
    // configure links in them or enter them.
    std::string pid = std::to_string(::getpid() % 1000000);
    try {
        // The name keeps the "zvt-pid-" form, so a later run's removeStale finds it should this
        // process die during the probe. Both veth ends are put inside it and go with it.
        Namespace probe("zvt-" + std::to_string(::getpid()) + "-probe");
        Exec({"ip", "link", "add", "zv" + pid + "p0", "netns", probe.Name(), "type", "veth", "peer", "name",
              "zv" + pid + "p1", "netns", probe.Name()});
        probe.Ip({"link", "set", "zv" + pid + "p0", "up"});
        probe.Run([] {});
    } catch (const std::exception& e) {
        return std::string("network namespaces are not usable here: ") + e.what();
    }
    return std::string();
}

std::string DelayUnsupported() {
    static const std::string reason = [] {
        // A TUN device that opens is enough, as AddLink can fall back to it. Otherwise a delayed
        // link is really built: it succeeds with netem, and without it AddLink throws when it
        // opens the TUN device.
        int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return std::string();
        }
        try {
            Topology probe;
            probe.AddLink({{}, {}, std::chrono::milliseconds(1)});
        } catch (const std::exception& e) {
            return std::string("neither netem nor /dev/net/tun can delay a link: ") + e.what();
        }
        return std::string();
    }();
    return reason;
}

Namespace::Namespace(std::string name) : name_(std::move(name)) {
    // Outside the try block on purpose: if the add fails, for example because the name exists,
    // there is nothing of this object's to delete.
    Exec({"ip", "netns", "add", name_});
    // The destructor does not run for a constructor that throws, so the namespace goes here.
    try {
        fd_ = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error(sysText("open namespace " + name_));
        Ip({"link", "set", "lo", "up"});
    } catch (...) {
        if (fd_ >= 0) ::close(fd_);
        run({"ip", "netns", "del", name_});
        throw;
    }
}

Namespace::~Namespace() {
    if (fd_ >= 0) ::close(fd_);
    run({"ip", "netns", "del", name_});
}

void Namespace::Run(const std::function<void()>& fn) const {
    std::exception_ptr failure;
    // setns moves only the calling thread, so a thread made for this call enters the namespace and
    // the caller stays where it was. The join makes it sound for fn to capture the caller's locals
    // by reference. An exception must not leave a thread, so it is carried over and rethrown here.
    std::thread t([&] {
        try {
            if (::setns(fd_, CLONE_NEWNET) != 0) throw std::runtime_error(sysText("setns " + name_));
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    t.join();
    if (failure) std::rethrow_exception(failure);
}

std::string Namespace::Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    return Exec(args);
}

ScopedEnter::ScopedEnter(const Namespace& ns) {
    // The path names the calling thread's own namespace; /proc/self would name the main thread's.
    // The destructor restores the thread it runs on, so the object has to be destroyed on the
    // thread that made it.
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0) throw std::runtime_error(sysText("open /proc/thread-self/ns/net"));
    if (::setns(ns.Fd(), CLONE_NEWNET) != 0) {
        std::string why = sysText("setns " + ns.Name());
        ::close(previous_);
        throw std::runtime_error(why);
    }
}

ScopedEnter::~ScopedEnter() {
    (void)::setns(previous_, CLONE_NEWNET);
    ::close(previous_);
}

Topology::Topology() {
    // For process 4242 the first topology gets "zvt-4242-1-c" and "zvt-4242-1-s", from which
    // removeStale can read the process id.
    prefix_ = "zvt-" + std::to_string(::getpid()) + "-" + std::to_string(++topologyCounter);
    client_ = std::make_unique<Namespace>(prefix_ + "-c");
    server_ = std::make_unique<Namespace>(prefix_ + "-s");
}

Topology::~Topology() {
    // The forwarders go first: their destructors join the threads and close the TUN descriptors,
    // which removes those devices before the namespaces are deleted.
    lines_.clear();
    server_.reset();
    client_.reset();
}

std::string Topology::AddLink(const LinkSpec& link) {
    // Shared by all topologies: the first delayed link finds out whether netem works, and after a
    // failure later ones go straight to TUN devices.
    static std::atomic<int> netem{-1};  // -1 unknown, 0 missing, 1 present
    int n = ++linkCounter;
    // Interface names hold at most 15 characters. "zv", up to 6 digits, one letter and the counter
    // fit as long as the counter has no more than 6 digits.
    std::string pid = std::to_string(::getpid() % 1000000);
    std::string cName = "zv" + pid + "c" + std::to_string(n);
    std::string sName = "zv" + pid + "s" + std::to_string(n);
    bool tun = false;
    if (link.delay.count() > 0 && netem.load() == 0) tun = true;
    if (!tun) {
        Exec({"ip", "link", "add", cName, "netns", client_->Name(), "type", "veth", "peer", "name", sName,
              "netns", server_->Name()});
        if (link.delay.count() > 0) {
            // A root qdisc shapes what leaves a device, so only the server-to-client direction is
            // delayed, the same direction DelayLine holds back. A round trip thus grows by the
            // delay once.
            auto [status, out] = run({"tc", "-n", server_->Name(), "qdisc", "add", "dev", sName, "root",
                                      "netem", "delay", std::to_string(link.delay.count()) + "ms"});
            netem.store(status == 0 ? 1 : 0);
            if (status != 0) {
                // Deleting one end of a veth pair removes the other too, which frees both names
                // for the TUN devices.
                client_->Ip({"link", "del", cName});
                tun = true;
            }
        }
    }
    if (tun) {
        int cfd = -1, sfd = -1;
        client_->Run([&] { cfd = openTun(cName); });
        try {
            server_->Run([&] { sfd = openTun(sName); });
        } catch (...) {
            ::close(cfd);
            throw;
        }
        // From here the DelayLine owns both descriptors; until then a failure on the server side
        // has to close the client's one itself.
        lines_.push_back(std::make_unique<DelayLine>(cfd, sfd, link.delay));
    }
    auto configure = [](Namespace& ns, const std::string& dev, const std::vector<std::string>& addrs) {
        for (const auto& a : addrs) {
            if (isIPv6(a)) {
                // Without duplicate address detection the address is usable at once, instead of
                // staying tentative for a while after the link comes up.
                ns.Ip({"-6", "addr", "add", a, "dev", dev, "nodad"});
            } else {
                ns.Ip({"addr", "add", a, "dev", dev});
            }
        }
        ns.Ip({"link", "set", dev, "up"});
    };
    configure(*client_, cName, link.clientAddrs);
    configure(*server_, sName, link.serverAddrs);
    if (!tun) {
        // On a veth pair just brought up the first IPv6 neighbour solicitation tends to go unanswered,
        // so a first connect waits for the 1 s SYN retransmit; and on a delayed link a first resolution
        // would add the delay twice. Fixed neighbours give every link exactly its configured delay.
        pinNeighbours(*client_, cName, link.serverAddrs, macOf(*server_, sName));
        pinNeighbours(*server_, sName, link.clientAddrs, macOf(*client_, cName));
    }
    return cName;
}

TCPServer::TCPServer(const Namespace& ns, uint16_t port) {
    std::tie(listenFd_, port_) = dualStackSocket(ns, SOCK_STREAM, port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { loop(); });
}

TCPServer::~TCPServer() {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof(one));
    // Joined before the descriptors are closed, so the loop cannot poll a number that has
    // meanwhile been given to something else.
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFd_);
}

std::vector<std::string> TCPServer::Accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

std::vector<std::string> TCPServer::Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

bool TCPServer::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    auto until = Clock::now() + timeout;
    // The condition is checked before the clock, so it is tried at least once even with a zero
    // timeout. No lock is held here, so it may call Accepted() or Closed().
    while (!pred()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void TCPServer::loop() {
    struct Peer {
        int fd;
        std::string addr;
    };
    std::vector<Peer> peers;
    char buf[4096];
    for (;;) {
        std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Peers start at index 2. The list is a snapshot: a connection accepted in this round is
        // polled from the next one, and erasing from peers below does not shift it.
        for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
            sockaddr_in6 sa{};
            socklen_t len = sizeof(sa);
            // One connection per round; others still queued make the next poll return at once.
            int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::string addr = peerText(sa);
                peers.push_back({fd, addr});
                std::lock_guard lock(mu_);
                accepted_.push_back(addr);
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            // Data is read and dropped. End of stream and a read error both count as closed.
            if (n > 0) continue;
            ::close(fds[i].fd);
            auto it =
                std::find_if(peers.begin(), peers.end(), [&](const Peer& p) { return p.fd == fds[i].fd; });
            std::lock_guard lock(mu_);
            closed_.push_back(it->addr);
            peers.erase(it);
        }
    }
    // Connections still open when the server stops are closed without being listed in closed_.
    for (const Peer& p : peers) ::close(p.fd);
}

UDPServer::UDPServer(const Namespace& ns, uint16_t port) {
    std::tie(fd_, port_) = dualStackSocket(ns, SOCK_DGRAM, port);
}

UDPServer::~UDPServer() { ::close(fd_); }

std::optional<UDPServer::Datagram> UDPServer::Receive(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout and a failed poll both give no datagram.
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[65536];
    sockaddr_in6 sa{};
    socklen_t len = sizeof(sa);
    ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) return std::nullopt;
    return Datagram{peerText(sa), std::string(buf, static_cast<size_t>(n))};
}

UDPEcho::UDPEcho(const Namespace& ns, uint16_t port) {
    fd_ = dualStackSocket(ns, SOCK_DGRAM, port).first;
    thread_ = std::thread([fd = fd_] {
        char buf[65536];
        for (;;) {
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // The shutdown in the destructor wakes this blocking call, which then returns without
            // data and ends the thread, so the join there can finish.
            if (n <= 0) return;
            ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
}

UDPEcho::~UDPEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
}

}  // namespace tests::netns
