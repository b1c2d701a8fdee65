#include "platform/tcptable/tcptable.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/common/unique_fd.h"

namespace platform::tcptable {

namespace {

using common::ErrnoError;
using common::LastError;

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 query;
};

}  // namespace

common::Expected<Owner> FindOwner(Endpoint local, Endpoint remote) {
    common::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return LastError();
    // The kernel answers at once; the bound only guards against a kernel that never does.
    timeval limit{1, 0};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    Request req{};
    req.header.nlmsg_len = sizeof(req);
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // A request without NLM_F_DUMP is the exact look-up of one socket by its four-tuple.
    req.header.nlmsg_flags = NLM_F_REQUEST;
    req.header.nlmsg_seq = 1;
    req.query.sdiag_family = AF_INET;
    req.query.sdiag_protocol = IPPROTO_TCP;
    req.query.idiag_states = ~0u;
    req.query.id.idiag_sport = htons(local.port);
    req.query.id.idiag_dport = htons(remote.port);
    req.query.id.idiag_src[0] = htonl(local.address);
    req.query.id.idiag_dst[0] = htonl(remote.address);
    req.query.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.query.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.Get(), &req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return LastError();

    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd.Get(), buf, sizeof(buf), 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) return LastError();
    auto* msg = reinterpret_cast<nlmsghdr*>(buf);
    for (size_t left = static_cast<size_t>(n); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
        if (msg->nlmsg_type == NLMSG_ERROR) {
            const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
            return ErrnoError(err->error ? -err->error : ENOENT);
        }
        if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY || msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
        return Owner{static_cast<uid_t>(found->idiag_uid), static_cast<unsigned long>(found->idiag_inode)};
    }
    return ErrnoError(ENOENT);
}

}  // namespace platform::tcptable
