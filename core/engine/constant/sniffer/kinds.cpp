#include "core/engine/constant/sniffer/kinds.h"

#include <array>

#include "core/engine/constant/enum_text.h"

namespace core::constant::sniffer {

namespace {

constexpr std::array<std::string_view, 3> kSnifferNames = {"TLS", "HTTP", "QUIC"};

}  // namespace

std::string_view String(Type type) { return detail::NameOf<Type>(kSnifferNames, type, "Unknown"); }

}  // namespace core::constant::sniffer
