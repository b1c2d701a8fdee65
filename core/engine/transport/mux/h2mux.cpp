#include "core/engine/transport/mux/session.h"
namespace core::mux::detail {
SessionPtr NewH2Mux(net::ConnPtr conn, bool client) { return NewYamux(std::move(conn), client); }
}  // namespace core::mux::detail
