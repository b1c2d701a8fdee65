/*
 * Finds the program behind a local socket and converts the find-process mode to and from text.
 * FindProcessName checks once that the TCP table can be reached, validates the network name,
 * normalises the addresses and passes the search to procfs, then maps its error codes to this
 * module's errors. Failures come back as errors, and a failed first check makes all later lookups
 * return the same one.
 */
#include "core/engine/component/process/process.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/log/log.h"
#include "platform/procfs/procfs.h"

namespace core::process {

const Error ErrInvalidNetwork = errors::Sentinel("invalid network");
const Error ErrNotFound = errors::Sentinel("process not found");
const Error ErrPlatformNotSupport = errors::Sentinel("not support on this platform");

namespace {

const Error ErrInvalidMode = errors::Sentinel("invalid find process mode");

// The socket tables must be readable; checked once, since a missing /proc stays missing.
Error initErr;
std::once_flag initOnce;

// Leaves initErr empty on success. It runs under call_once, so callers arriving meanwhile wait and
// then see the finished result, and the log lines appear once.
void initialize() {
    struct stat st {};
    if (stat("/proc/net/tcp", &st) != 0) {
        initErr = gofmt::Errorf("open /proc/net/tcp: %s", std::strerror(errno));
        log::Errorln("Initialize PROCESS-NAME failed: %s", initErr.Message());
        log::Warnln("All PROCESS-NAMES rules will be skipped");
    }
}

// Changes A to Z only, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Writes mode only on a match, so a rejected text leaves the caller's value as it was. Spaces are
// not trimmed: "strict " is refused.
Error Set(FindProcessMode& mode, std::string_view text) {
    std::string t = lower(text);
    if (t == "strict") {
        mode = FindProcessMode::strict;
    } else if (t == "always") {
        mode = FindProcessMode::always;
    } else if (t == "off") {
        mode = FindProcessMode::off;
    } else {
        return ErrInvalidMode;
    }
    return Error();
}

Error UnmarshalText(FindProcessMode& mode, std::span<const uint8_t> text) {
    return Set(mode, std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

std::string String(FindProcessMode mode) {
    switch (mode) {
        case FindProcessMode::always:
            return "always";
        case FindProcessMode::off:
            return "off";
        // Covers values outside the enum too, so a cast 7 prints as "strict".
        default:
            return "strict";
    }
}

std::string MarshalText(FindProcessMode mode) { return String(mode); }

Result<ProcessInfo> FindProcessName(std::string_view network, const netip::Addr& ip, uint16_t port,
                                    const netip::AddrPort& peer) {
    std::call_once(initOnce, initialize);
    if (initErr) return initErr;
    platform::procfs::Protocol protocol;
    if (network == "tcp") {
        protocol = platform::procfs::Protocol::TCP;
    } else if (network == "udp") {
        protocol = platform::procfs::Protocol::UDP;
    } else {
        return ErrInvalidNetwork;
    }
    // An invalid source searches the IPv4 table, as an unset address does there.
    netip::Addr addr = ip.IsValid() ? ip.Unmap() : netip::Addr::IPv4Unspecified();
    // Unmapping turns an IPv4-mapped IPv6 address into plain IPv4, so that both ends are given in
    // the same form.
    netip::Addr peerAddr = peer.Address().IsValid() ? peer.Address().Unmap() : netip::Addr();
    std::span<const uint8_t> peerIp;
    // The peer address is passed only when address and port are both set; otherwise the span stays
    // empty.
    if (peerAddr.IsValid() && peer.Port() != 0) peerIp = {peerAddr.Data(), peerAddr.Size()};
    auto owner = platform::procfs::FindSocketOwner(
        protocol, std::span<const uint8_t>(addr.Data(), addr.Size()), port, peerIp, peer.Port());
    if (!owner) {
        // Kept apart from other failures so that callers can test for "no such socket" with
        // errors::Is.
        if (owner.Error() == std::errc::no_such_file_or_directory) return ErrNotFound;
        return errors::New(platform::common::Describe(owner.Error()));
    }
    // The user id is not reported, as the system the rules were written for has none.
    return ProcessInfo{0, owner->path};
}

Result<std::string> FindPackageName(const constant::Metadata&) { return ErrPlatformNotSupport; }

}  // namespace core::process
