/*
 * Turns message structs into little-endian payload bytes and back, and works out payload sizes at
 * compile time. A message supplies a static fields() tuple, which the encoder and the decoder both
 * walk front to back with a running byte offset, so tuple order alone decides where a member
 * lands. WireShape splits a member into element type and count, Field derives its byte size from
 * that, and store_scalar and load_scalar move one element at a time. Nothing here sorts the tuple
 * or checks its order.
 */
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace veltraxon::mav::codec {

// How a message struct describes its payload: a tuple of Field entries in wire order (base fields
// sorted by element size, then the extensions in definition order). Encoding, decoding and the
// message table are all derived from that one list.

template <typename T>
struct ScalarName;
// The primary template is only declared, so naming a type without a specialization, such as bool,
// fails to compile. char is a distinct type from int8_t and uint8_t and needs its own entry.
template <> struct ScalarName<char> { static constexpr std::string_view value = "char"; };
template <> struct ScalarName<std::uint8_t> { static constexpr std::string_view value = "uint8_t"; };
template <> struct ScalarName<std::int8_t> { static constexpr std::string_view value = "int8_t"; };
template <> struct ScalarName<std::uint16_t> { static constexpr std::string_view value = "uint16_t"; };
template <> struct ScalarName<std::int16_t> { static constexpr std::string_view value = "int16_t"; };
template <> struct ScalarName<std::uint32_t> { static constexpr std::string_view value = "uint32_t"; };
template <> struct ScalarName<std::int32_t> { static constexpr std::string_view value = "int32_t"; };
template <> struct ScalarName<std::uint64_t> { static constexpr std::string_view value = "uint64_t"; };
template <> struct ScalarName<std::int64_t> { static constexpr std::string_view value = "int64_t"; };
template <> struct ScalarName<float> { static constexpr std::string_view value = "float"; };
template <> struct ScalarName<double> { static constexpr std::string_view value = "double"; };

template <typename T>
struct WireShape {
    using Element = T;
    static constexpr std::size_t count = 0;  // 0: a scalar
};
template <typename T, std::size_t N>
struct WireShape<std::array<T, N>> {
    using Element = T;
    static constexpr std::size_t count = N;
};

template <typename Msg, typename Member>
struct Field {
    using Shape = WireShape<Member>;
    using Element = typename Shape::Element;
    // A scalar has count 0 but still takes one element, hence the 1: a uint16_t gives 2 bytes, a
    // std::array<float, 4> gives 4 * 4 = 16.
    static constexpr std::size_t size = sizeof(Element) * (Shape::count == 0 ? 1 : Shape::count);

    // A view, not a copy: the text must outlive the Field, as a string literal does.
    std::string_view name;
    Member Msg::*member;
    // Only base_length looks at this; encoding and decoding treat extensions like base fields.
    bool extension;
};

template <typename Msg, typename Member>
constexpr Field<Msg, Member> field(std::string_view name, Member Msg::*member)
{
    return {name, member, false};
}

template <typename Msg, typename Member>
constexpr Field<Msg, Member> extension(std::string_view name, Member Msg::*member)
{
    return {name, member, true};
}

template <typename T>
inline void store_scalar(std::uint8_t* out, T value)
{
    // Floating-point values go through the integer of the same width by bit pattern, since a plain
    // cast would turn 1.5 into 1.
    if constexpr (std::is_same_v<T, float>) {
        store_scalar(out, std::bit_cast<std::uint32_t>(value));
    } else if constexpr (std::is_same_v<T, double>) {
        store_scalar(out, std::bit_cast<std::uint64_t>(value));
    } else if constexpr (sizeof(T) == 1) {
        *out = static_cast<std::uint8_t>(value);
    } else {
        using U = std::make_unsigned_t<T>;
        auto bits = static_cast<U>(value);
        if constexpr (std::endian::native == std::endian::little) {
            // memcpy because out may sit at any alignment within the payload.
            std::memcpy(out, &bits, sizeof bits);
        } else {
            // Lowest byte first whatever the host order: 0x1234 is stored as 34 12.
            for (std::size_t i = 0; i < sizeof bits; ++i) {
                out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
            }
        }
    }
}

template <typename T>
inline T load_scalar(const std::uint8_t* in)
{
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<float>(load_scalar<std::uint32_t>(in));
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<double>(load_scalar<std::uint64_t>(in));
    } else if constexpr (sizeof(T) == 1) {
        return static_cast<T>(*in);
    } else {
        using U = std::make_unsigned_t<T>;
        U bits{};
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&bits, in, sizeof bits);
        } else {
            for (std::size_t i = 0; i < sizeof bits; ++i) {
                // The byte is widened to U before the shift; as a plain int it could not be
                // shifted by up to 56 bits for a 64-bit value.
                bits = static_cast<U>(bits | (static_cast<U>(in[i]) << (8 * i)));
            }
        }
        return static_cast<T>(bits);
    }
}

template <typename Msg>
constexpr std::size_t payload_length()
{
    // The leading zero makes an empty field list give 0.
    return std::apply([](const auto&... f) { return (std::size_t{0} + ... + f.size); }, Msg::fields());
}

template <typename Msg>
constexpr std::size_t base_length()
{
    // With fields of 4 and 2 bytes and a 1-byte extension this gives 6, while payload_length gives
    // 7.
    return std::apply([](const auto&... f) { return (std::size_t{0} + ... + (f.extension ? 0 : f.size)); },
                      Msg::fields());
}

// Writes the full (untruncated) payload.
template <typename Msg>
inline void encode_payload(const Msg& msg, std::uint8_t* out)
{
    // out must have room for payload_length<Msg>() bytes.
    std::apply(
        [&](const auto&... f) {
            // Shared by the put calls, which the comma fold runs strictly left to right: fields of
            // 4, 2 and 1 bytes start at 0, 4 and 6.
            std::size_t offset = 0;
            auto put = [&](const auto& fld) {
                using F = std::remove_cvref_t<decltype(fld)>;
                const auto& value = msg.*(fld.member);
                if constexpr (F::Shape::count == 0) {
                    store_scalar(out + offset, value);
                } else {
                    for (std::size_t i = 0; i < F::Shape::count; ++i) {
                        store_scalar(out + offset + i * sizeof(typename F::Element), value[i]);
                    }
                }
                offset += F::size;
            };
            (put(f), ...);
        },
        Msg::fields());
}

// Reads a payload of any length: missing trailing bytes read as zero, extra bytes are ignored.
template <typename Msg>
inline Msg decode_payload(std::span<const std::uint8_t> payload)
{
    // Zero-filled at full length, so the loads below stay in bounds however short the input is.
    // For a 7-byte message received as 5 bytes, bytes 5 and 6 stay zero.
    std::array<std::uint8_t, payload_length<Msg>()> full{};
    std::memcpy(full.data(), payload.data(), std::min(payload.size(), full.size()));
    Msg msg{};
    std::apply(
        [&](const auto&... f) {
            // Must advance exactly as in encode_payload, or the members after a mismatch would
            // read the wrong bytes.
            std::size_t offset = 0;
            auto get = [&](const auto& fld) {
                using F = std::remove_cvref_t<decltype(fld)>;
                auto& value = msg.*(fld.member);
                if constexpr (F::Shape::count == 0) {
                    value = load_scalar<typename F::Element>(full.data() + offset);
                } else {
                    for (std::size_t i = 0; i < F::Shape::count; ++i) {
                        value[i] = load_scalar<typename F::Element>(full.data() + offset + i * sizeof(typename F::Element));
                    }
                }
                offset += F::size;
            };
            (get(f), ...);
        },
        Msg::fields());
    return msg;
}

}  // namespace veltraxon::mav::codec
