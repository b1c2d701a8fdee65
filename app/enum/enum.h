#pragma once

// The machinery behind the app's enumerations. An enumeration is a small class around an unscoped
// `Value`, declared once by a value list:
//
//   #define ZV_ENUM_Mode(V, W) V(rule) V(global) W(fakeIp, "fake-ip")
//   class Mode {
//       ZV_ENUM_BODY(Mode)
//     public:
//       ...members of its own...
//   };
//
// V(name) declares a value whose wire name is its name, W(name, "wire") one with a wire name of its
// own. Values compare, switch and sort like the underlying enum; `NameOf`, `WireOf`, `IndexOf` and
// `TextOf` ("Mode.rule") serve every enumeration alike.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace app::enums {

#define ZV_ENUM_VALUE_V(n) n,
#define ZV_ENUM_VALUE_W(n, w) n,
#define ZV_ENUM_NAME_V(n) #n,
#define ZV_ENUM_NAME_W(n, w) #n,
#define ZV_ENUM_WIRE_V(n) #n,
#define ZV_ENUM_WIRE_W(n, w) w,

#define ZV_ENUM_BODY(E)                                                                         \
  public:                                                                                       \
    enum Value : std::uint8_t { ZV_ENUM_##E(ZV_ENUM_VALUE_V, ZV_ENUM_VALUE_W) };                \
    static constexpr std::string_view kEnumName = #E;                                           \
    static constexpr std::string_view kNames[] = {ZV_ENUM_##E(ZV_ENUM_NAME_V, ZV_ENUM_NAME_W)}; \
    static constexpr std::string_view kWires[] = {ZV_ENUM_##E(ZV_ENUM_WIRE_V, ZV_ENUM_WIRE_W)}; \
    static constexpr std::size_t kCount = sizeof(kNames) / sizeof(kNames[0]);                   \
    constexpr E() = default;                                                                    \
    constexpr E(Value v) : v_(v) {}                                                             \
    constexpr operator Value() const { return v_; }                                             \
                                                                                                \
  private:                                                                                      \
    Value v_ = static_cast<Value>(0);

template <class E>
concept Enumeration = requires {
    E::kEnumName;
    E::kNames;
    E::kWires;
    typename E::Value;
};

template <Enumeration E>
constexpr std::size_t IndexOf(E e) {
    return static_cast<std::size_t>(static_cast<typename E::Value>(e));
}
template <Enumeration E>
constexpr std::string_view NameOf(E e) {
    return E::kNames[IndexOf(e)];
}
template <Enumeration E>
constexpr std::string_view WireOf(E e) {
    return E::kWires[IndexOf(e)];
}
template <Enumeration E>
constexpr E At(std::size_t i) {
    return E(static_cast<typename E::Value>(i));
}
template <Enumeration E>
constexpr std::array<E, E::kCount> ValuesOf() {
    std::array<E, E::kCount> out{};
    for (std::size_t i = 0; i < E::kCount; ++i) out[i] = At<E>(i);
    return out;
}
// "Mode.rule": the text form of a value inside record texts.
template <Enumeration E>
std::string TextOf(E e) {
    std::string s(E::kEnumName);
    s += '.';
    s += NameOf(e);
    return s;
}
template <Enumeration E>
constexpr std::optional<E> FromName(std::string_view name) {
    for (std::size_t i = 0; i < E::kCount; ++i)
        if (E::kNames[i] == name) return At<E>(i);
    return std::nullopt;
}
template <Enumeration E>
constexpr std::optional<E> FromWire(std::string_view wire) {
    for (std::size_t i = 0; i < E::kCount; ++i)
        if (E::kWires[i] == wire) return At<E>(i);
    return std::nullopt;
}

// The wire names joined by ", ", as reading failures list them.
template <Enumeration E>
std::string SupportedValues() {
    std::string s;
    for (std::size_t i = 0; i < E::kCount; ++i) {
        if (i) s += ", ";
        s += E::kWires[i];
    }
    return s;
}
// "`Rule` is not one of the supported values: rule, global, direct"
template <Enumeration E>
std::string UnsupportedValueMessage(std::string_view value) {
    std::string s = "`";
    s += value;
    s += "` is not one of the supported values: ";
    return s + SupportedValues<E>();
}
template <Enumeration E>
std::string MissingValueMessage() {
    return "A value must be provided. Supported values: " + SupportedValues<E>();
}

}  // namespace app::enums
