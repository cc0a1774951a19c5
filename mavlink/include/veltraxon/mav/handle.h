#pragma once

#include <compare>
#include <cstdint>

namespace veltraxon::mav {

// Names one subscription or connection. The type arguments only keep handles of different
// subscriptions apart at compile time. A default-constructed handle is invalid.
template <typename... Args>
class Handle {
public:
    Handle() = default;
    explicit Handle(std::uint64_t id) : id_(id) {}

    [[nodiscard]] bool valid() const { return id_ != 0; }
    [[nodiscard]] std::uint64_t id() const { return id_; }

    friend bool operator==(const Handle&, const Handle&) = default;
    friend auto operator<=>(const Handle&, const Handle&) = default;

private:
    std::uint64_t id_{0};
};

}  // namespace veltraxon::mav
