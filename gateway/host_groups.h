#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "boost_quiet/asio.h"

namespace veltraxon::gateway {

// Items (connections) grouped by the host they come from (host_of), each group in the order its
// owner keeps: by the time each item took its place or was renewed, earliest first. When room must
// be made, the group holding the most items gives up its earliest one, and of groups holding as
// many the one whose earliest item is the oldest: a host that holds more than any other loses its
// own items first, however many addresses it uses, and hosts that hold alike are treated alike.
// Finding that item, adding, renewing and removing cost a logarithm of the number of hosts. Not
// thread-safe.
template <typename T>
class HostGroups {
 public:
  using Clock = std::chrono::steady_clock;

 private:
  struct Entry {
    T item;
    Clock::time_point since;
  };
  using List = std::list<Entry>;
  struct Group {
    boost::asio::ip::address host;
    List entries;
  };

 public:
  // Where an item is, for renew and erase; valid until it is erased.
  struct Place {
    Group* group = nullptr;
    typename List::iterator at;
  };

  HostGroups() = default;
  HostGroups(const HostGroups&) = delete;
  HostGroups& operator=(const HostGroups&) = delete;

  // After the host's other items, since `since`.
  Place add(const boost::asio::ip::address& host, T item, Clock::time_point since) {
    auto [found, added] = groups_.try_emplace(host);
    Group& group = found->second;
    if (added) {
      group.host = host;
    } else {
      unrank(group);
    }
    group.entries.push_back(Entry{std::move(item), since});
    rank(group);
    ++size_;
    return Place{&group, std::prev(group.entries.end())};
  }

  // Moves the item after the others of its host, since `since`.
  void renew(const Place& place, Clock::time_point since) {
    Group& group = *place.group;
    unrank(group);
    place.at->since = since;
    group.entries.splice(group.entries.end(), group.entries, place.at);
    rank(group);
  }

  void erase(const Place& place) {
    Group& group = *place.group;
    unrank(group);
    group.entries.erase(place.at);
    --size_;
    if (group.entries.empty()) {
      groups_.erase(group.host);
    } else {
      rank(group);
    }
  }

  static const T& item(const Place& place) { return place.at->item; }

  // The item that makes room when one must, or null when there is none.
  const T* first_to_go() const {
    return ranks_.empty() ? nullptr : &std::get<2>(*ranks_.begin())->entries.front().item;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Items of the host.
  std::size_t count(const boost::asio::ip::address& host) const {
    const auto found = groups_.find(host);
    return found == groups_.end() ? 0 : found->second.entries.size();
  }

  // Every item, in no particular order.
  template <typename F>
  void for_each(F f) const {
    for (const auto& [host, group] : groups_) {
      for (const auto& entry : group.entries) {
        f(entry.item);
      }
    }
  }

 private:
  // The group that gives up an item first comes first: most items, then the oldest first item.
  struct RankOrder {
    bool operator()(const std::tuple<std::size_t, Clock::time_point, Group*>& a,
                    const std::tuple<std::size_t, Clock::time_point, Group*>& b) const {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
      return std::less<>()(std::get<2>(a), std::get<2>(b));
    }
  };

  static std::tuple<std::size_t, Clock::time_point, Group*> key(Group& group) {
    return {group.entries.size(), group.entries.front().since, &group};
  }
  void rank(Group& group) { ranks_.insert(key(group)); }
  void unrank(Group& group) { ranks_.erase(key(group)); }

  std::unordered_map<boost::asio::ip::address, Group> groups_;
  std::set<std::tuple<std::size_t, Clock::time_point, Group*>, RankOrder> ranks_;
  std::size_t size_ = 0;
};

}  // namespace veltraxon::gateway
