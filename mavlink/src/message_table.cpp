/*
 * Describes every type in KnownMessages in a table built at compile time and finds entries by
 * message id. Field descriptions are made per message, gathered into the table, and the index then
 * points into that table. Everything is constant with static storage, so returned pointers and
 * spans stay valid and lookups need no lock.
 */
#include "veltraxon/mav/codec/message_table.h"

#include <algorithm>
#include <array>

namespace veltraxon::mav::codec {
namespace {

template <typename Msg>
constexpr auto make_field_infos()
{
    return std::apply(
        [](const auto&... f) {
            std::size_t offset = 0;
            auto one = [&offset](const auto& fld) {
                using F = std::remove_cvref_t<decltype(fld)>;
                const FieldInfo info{fld.name, ScalarName<typename F::Element>::value, F::Shape::count, offset,
                                     fld.extension};
                offset += F::size;
                return info;
            };
            // Braced initialisers run left to right, which the running offset relies on: sizes 4,
            // 2 and 1 give offsets 0, 4 and 6.
            return std::array<FieldInfo, sizeof...(f)>{one(f)...};
        },
        Msg::fields());
}

// A variable, not a call result, so that the spans in the table refer to lasting storage.
template <typename Msg>
constexpr auto kFieldInfos = make_field_infos<Msg>();

template <typename... Msgs>
constexpr std::array<MessageInfo, sizeof...(Msgs)> make_table(std::tuple<Msgs...>* /*unused*/)
{
    return {MessageInfo{Msgs::kId, Msgs::kName, Msgs::kCrcExtra, base_length<Msgs>(), payload_length<Msgs>(),
                        std::span<const FieldInfo>(kFieldInfos<Msgs>)}...};
}

constexpr auto kTable = make_table(static_cast<KnownMessages*>(nullptr));

// Direct lookup for the (common) ids below 256.
constexpr std::array<const MessageInfo*, 256> make_index()
{
    std::array<const MessageInfo*, 256> index{};
    for (const auto& info : kTable) {
        if (info.id < index.size()) {
            index[info.id] = &info;
        }
    }
    return index;
}

constexpr auto kIndex = make_index();

}  // namespace

std::span<const MessageInfo> all_messages()
{
    return kTable;
}

const MessageInfo* find_message(std::uint32_t id)
{
    if (id < kIndex.size()) {
        // Null when no known message has this id.
        return kIndex[id];
    }
    const auto* it = std::find_if(kTable.begin(), kTable.end(), [id](const MessageInfo& m) { return m.id == id; });
    return it == kTable.end() ? nullptr : &*it;
}

}  // namespace veltraxon::mav::codec
