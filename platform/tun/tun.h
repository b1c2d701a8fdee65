#pragma once

// The TUN device of this platform: /dev/net/tun with its addresses, MTU, routes and policy rules
// set over rtnetlink, the automatic routes with their exclusions and strict routing, the
// default-interface monitor, and batched packet reads and writes. Closing the device removes
// everything it installed.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace platform::tun {

struct IPPrefix {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
    int bits = 0;
};

template <class T>
struct Range {
    T Start = 0, End = 0;
    friend bool operator==(const Range&, const Range&) = default;
};

class DefaultInterfaceMonitor;

struct Options {
    std::string Name;
    std::vector<IPPrefix> Inet4Address, Inet6Address;
    uint32_t MTU = 9000;
    bool AutoRoute = false;
    bool StrictRoute = false;
    // Routed into the device (empty: everything of a family the device has an address of).
    std::vector<IPPrefix> Inet4RouteAddress, Inet6RouteAddress;
    // Kept off the device.
    std::vector<IPPrefix> Inet4RouteExcludeAddress, Inet6RouteExcludeAddress;
    // Segmentation offload: reads may be TCP super-packets with partial checksums, each packet led
    // by a virtio-net header (VnetHeaderSize), and writes carry one.
    bool GSO = false;
    // Descriptors to read the device on (IFF_MULTI_QUEUE above 1); the kernel keeps each flow on
    // one of them.
    uint32_t Queues = 1;
    uint32_t TableIndex = 2022;
    uint32_t RuleIndex = 9000;
    // Selections of what the automatic routes capture, as policy rules: only packets that arrive
    // on an included interface (the host's own come from "lo") or belong to an included user,
    // and none that arrive on an excluded interface, belong to an excluded user or use an
    // excluded source or destination port.
    std::vector<std::string> IncludeInterface, ExcludeInterface;
    std::vector<Range<uint32_t>> IncludeUID, ExcludeUID;
    std::vector<Range<uint16_t>> ExcludeSrcPort, ExcludeDstPort;
    // Carried for the platforms that select by them; this one has no rule for them.
    std::vector<IPPrefix> Inet4LoopbackAddress, Inet6LoopbackAddress;
    std::vector<int64_t> IncludeAndroidUser;
    std::vector<std::string> IncludePackage, ExcludePackage;
    std::vector<std::vector<uint8_t>> IncludeMACAddress, ExcludeMACAddress;
    bool RecvMsgX = false, SendMsgX = false;
    DefaultInterfaceMonitor* InterfaceMonitor = nullptr;
    // An existing device to adopt; this platform cannot, and refuses any above 0.
    int FileDescriptor = 0;
};

// One packet of a batch: data points into the caller's storage, size is what was read.
struct Packet {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t size = 0;
};

class Device {
  public:
    // Creates the device, assigns the addresses and MTU, brings it up and, with AutoRoute, installs
    // its routing table and rules. On failure everything made is removed and err says what failed.
    static std::unique_ptr<Device> Open(const Options& options, std::string& err);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int Fd() const { return fd_; }
    // The device's queues: QueueFd(0) is Fd().
    size_t QueueCount() const { return 1 + queues_.size(); }
    int QueueFd(size_t i) const { return i == 0 ? fd_ : queues_[i - 1]; }
    // The bytes of the virtio-net header in front of every packet read or written through the
    // batch calls; 0 without offload.
    size_t VnetHeaderSize() const { return vnetHdr_; }
    int Index() const { return index_; }
    const std::string& Name() const { return name_; }

    // Reads ready packets of a queue into the batch without waiting: the count read (0 when none is
    // ready), or -errno.
    int ReadBatch(std::span<Packet> batch, size_t queue = 0);
    // Waits until a packet is ready on a queue or Interrupt is called: false once interrupted or
    // closed.
    bool WaitReadable(size_t queue = 0);
    void Interrupt();
    // Writes one plain IP packet (a header without offload is put in front); 0 or -errno. Safe
    // from any thread (each write is one whole packet).
    int Write(const uint8_t* data, size_t size);
    // Writes each packet as it is (with its header when there is one) on a queue; the count written
    // before the first failure.
    int WriteBatch(std::span<const Packet> batch, size_t queue = 0);

    // Removes the rules and the device; idempotent. The last failure, or an empty text.
    std::string Close();

  private:
    Device() = default;
    int fd_ = -1;
    int wake_ = -1;            // eventfd for Interrupt
    std::vector<int> queues_;  // the queues beyond the first
    int index_ = 0;
    size_t vnetHdr_ = 0;
    std::string name_;
    std::mutex mu_;                            // guards rules_ and the close
    std::vector<std::vector<uint8_t>> rules_;  // the rule messages added, replayed as deletions
};

// Whether this process can create TUN devices here; the reason when it cannot.
std::string Unsupported();

}  // namespace platform::tun
