#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>

#include "veltraxon/mav/codec/wire.h"

namespace veltraxon::mav::test {

// A message's fields as JSON keyed by their MAVLink names: char arrays as text up to the first
// NUL, 64-bit integers as decimal text (as the node peer writes them), other numbers as numbers.
template <typename T>
nlohmann::json scalar_json(T value)
{
    if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
        return std::to_string(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<double>(value);
    } else {
        return value;
    }
}

template <typename Msg>
nlohmann::json message_json(const Msg& msg)
{
    nlohmann::json out = nlohmann::json::object();
    std::apply(
        [&](const auto&... f) {
            auto one = [&](const auto& fld) {
                using F = std::remove_cvref_t<decltype(fld)>;
                const auto& value = msg.*(fld.member);
                if constexpr (F::Shape::count == 0) {
                    out[std::string(fld.name)] = scalar_json(value);
                } else if constexpr (std::is_same_v<typename F::Element, char>) {
                    std::string text;
                    for (char c : value) {
                        if (c == '\0') {
                            break;
                        }
                        text.push_back(c);
                    }
                    out[std::string(fld.name)] = text;
                } else {
                    nlohmann::json list = nlohmann::json::array();
                    for (auto v : value) {
                        list.push_back(scalar_json(v));
                    }
                    out[std::string(fld.name)] = list;
                }
            };
            (one(f), ...);
        },
        Msg::fields());
    return out;
}

}  // namespace veltraxon::mav::test
