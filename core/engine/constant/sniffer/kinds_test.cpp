#include "core/engine/constant/sniffer/kinds.h"

#include <gtest/gtest.h>

namespace core::constant::sniffer {
namespace {

TEST(SnifferKinds, Names) {
    EXPECT_EQ(String(Type::TLS), "TLS");
    EXPECT_EQ(String(Type::HTTP), "HTTP");
    EXPECT_EQ(String(Type::QUIC), "QUIC");
    EXPECT_EQ(String(static_cast<Type>(3)), "Unknown");
}

}  // namespace
}  // namespace core::constant::sniffer
