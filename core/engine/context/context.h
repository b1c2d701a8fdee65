#pragma once

// The contexts that travel with one accepted TCP connection and with one DNS query the core serves.

#include <mutex>
#include <string>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/common/utils/uuid.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/constant/tunnel.h"

namespace core::context {

class ConnContext final : public constant::ConnContext {
  public:
    ConnContext(utils::UUID id, constant::MetadataPtr metadata, net::BufferedConnPtr conn)
        : id_(id), metadata_(std::move(metadata)), conn_(std::move(conn)) {}
    net::BufferedConnPtr Conn() const override { return conn_; }
    utils::UUID ID() const override { return id_; }
    constant::MetadataPtr Metadata() const override { return metadata_; }

  private:
    utils::UUID id_;
    constant::MetadataPtr metadata_;  // shared with the caller, not copied
    net::BufferedConnPtr conn_;
};

// A fresh random id, and the connection wrapped in a buffered connection.
std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

// "host", "fakeip" and "raw": where a DNS answer came from.
inline constexpr const char* kDNSTypeHost = "host";
inline constexpr const char* kDNSTypeFakeIP = "fakeip";
inline constexpr const char* kDNSTypeRaw = "raw";

// One DNS query: the request's context (deadline, cancellation, error and values come from it
// unchanged), an id and the kind of answer.
class DNSContext {
  public:
    explicit DNSContext(runtime::ContextPtr ctx) : ctx_(std::move(ctx)) {}

    // Drawn when first asked for: most queries never are, and each would cost random bytes.
    utils::UUID ID() const {
        std::call_once(idOnce_, [this] { id_ = utils::NewUUIDV4(); });
        return id_;
    }
    void SetType(std::string tp) { tp_ = std::move(tp); }
    const std::string& Type() const { return tp_; }

    std::optional<runtime::Clock::time_point> Deadline() const { return ctx_->Deadline(); }
    Error Err() const { return ctx_->Err(); }
    bool Done() const { return ctx_->Done(); }
    const std::any* Value(const void* key) const { return ctx_->Value(key); }
    [[nodiscard]] runtime::CancelRegistration OnCancel(std::function<void()> fn) {
        return ctx_->OnCancel(std::move(fn));
    }
    const runtime::ContextPtr& Context() const { return ctx_; }

  private:
    runtime::ContextPtr ctx_;
    mutable std::once_flag idOnce_;
    mutable utils::UUID id_;
    std::string tp_;
};

std::shared_ptr<DNSContext> NewDNSContext(runtime::ContextPtr ctx);

}  // namespace core::context
