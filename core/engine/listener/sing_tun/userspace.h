#pragma once

// The userspace stack's side of the TUN stacks: the "gvisor" kind runs platform/netstack on the
// device, and the "mixed" kind feeds it the UDP packets its device thread reads.

#include <memory>
#include <span>

#include "core/engine/common/buf/buf.h"
#include "core/engine/listener/sing_tun/stack.h"
#include "platform/netstack/netstack.h"

namespace core::sing_tun {

class PingForwarder;

// Hands what platform/netstack terminates to the TUN handler: streams and flows on tasks of their
// own, echo requests to routed addresses to the forwarder (none: every echo is answered).
std::shared_ptr<platform::netstack::Handler> NewNetstackHandler(StackHandlerPtr handler,
                                                                std::shared_ptr<PingForwarder> pings);

// A userspace stack on one loop that another thread feeds: the packets of one batch are copied
// into pooled buffers and handed over in one post each; what the stack makes goes into the device.
class FedStack {
  public:
    static Result<std::unique_ptr<FedStack>> Start(const StackOptions& options);
    ~FedStack();
    // The feeding thread only; the packet's checksums are complete.
    void Push(std::span<uint8_t> packet);
    // Ends a batch: what Push gathered goes to the stack.
    void Commit();
    void Close();

  private:
    FedStack() = default;
    runtime::Loop* loop_ = nullptr;
    platform::netstack::StackPtr stack_;  // touched on loop_ only
    buf::Buffer pending_;                 // length-prefixed packets of the current batch
};

}  // namespace core::sing_tun
