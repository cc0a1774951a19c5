/*
 * Runs the simulated vehicle as a child process, writing JSON control lines to it and collecting
 * its JSON output lines in events_. No thread reads in the background: output is taken in only
 * while a call here waits or drains, and events_ has no lock, so calls on one object must not
 * overlap. Events are never removed, so each search starts with the oldest one and can match
 * something that arrived before the call.
 */
#include "sim_vehicle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace veltraxon::mav::test {

using namespace std::chrono_literals;

SimVehicle::SimVehicle(std::uint16_t port, const std::vector<std::string>& extra_args)
{
    std::vector<std::string> argv{"node", std::string(VELTRAXON_SOURCE_DIR) + "/tests/sim/vehicle.mjs", "--port",
                                  std::to_string(port)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<ChildProcess>(argv);
    // If this throws, the destructor does not run: no quit line is sent, and only the members are
    // destroyed.
    if (!wait_for([](const nlohmann::json& e) { return e.value("event", "") == "ready"; }, 20s)) {
        throw std::runtime_error("simulated vehicle did not start");
    }
}

SimVehicle::~SimVehicle()
{
    try {
        process_->write("{\"cmd\":\"quit\"}\n");
    } catch (...) {
        // Already gone; the child process object reaps it.
    }
}

void SimVehicle::pump(std::chrono::milliseconds timeout)
{
    if (auto line = process_->read_line(timeout)) {
        try {
            events_.push_back(nlohmann::json::parse(*line));
        } catch (const nlohmann::json::exception&) {
            // Not ours to judge here; only JSON lines are events.
        }
    }
}

std::optional<nlohmann::json> SimVehicle::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                                   std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t checked = 0;
    for (;;) {
        // checked outlives each pump, so a call tests every event once. Indexing also stays valid
        // when pump makes the vector reallocate.
        for (; checked < events_.size(); ++checked) {
            if (match(events_[checked])) {
                return events_[checked];
            }
        }
        // The cast truncates, so 0.6 ms left counts as 0 and ends the wait. Stored events were
        // tested just before, so even a zero timeout can find a match.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pump(left);
    }
}

std::vector<nlohmann::json> SimVehicle::seen(const std::function<bool(const nlohmann::json&)>& match)
{
    // Take in whatever is already waiting on the pipe.
    for (;;) {
        // One pump adds at most one event, so draining repeats until a round leaves the size
        // unchanged.
        const auto before = events_.size();
        pump(1ms);
        if (events_.size() == before) {
            break;
        }
    }
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
        if (match(e)) {
            out.push_back(e);
        }
    }
    return out;
}

std::optional<nlohmann::json> SimVehicle::wait_for_rx(const std::string& msg,
                                                      const std::function<bool(const nlohmann::json&)>& fields,
                                                      std::chrono::milliseconds timeout)
{
    return wait_for(
        [&](const nlohmann::json& e) {
            // The name tests come first, so fields is looked up only in rx events of this message.
            return e.value("event", "") == "rx" && e.value("msg", "") == msg && fields(e.at("fields"));
        },
        timeout);
}

std::vector<nlohmann::json> SimVehicle::received(const std::string& msg)
{
    return seen([&](const nlohmann::json& e) { return e.value("event", "") == "rx" && e.value("msg", "") == msg; });
}

void SimVehicle::fault(const std::string& name, bool on)
{
    // Both query kinds share the counter, for example fault-1 and then state-2. A reused id would
    // match an old reply still held in events_.
    const std::string id = "fault-" + std::to_string(++next_query_);
    process_->write(nlohmann::json{{"cmd", "fault"}, {"name", name}, {"on", on}, {"id", id}}.dump() + "\n");
    if (!wait_for([&](const nlohmann::json& e) { return e.value("id", "") == id; })) {
        throw std::runtime_error("simulated vehicle did not confirm fault " + name);
    }
}

nlohmann::json SimVehicle::state()
{
    const std::string id = "state-" + std::to_string(++next_query_);
    process_->write(nlohmann::json{{"cmd", "state"}, {"id", id}}.dump() + "\n");
    const auto reply = wait_for([&](const nlohmann::json& e) { return e.value("id", "") == id; });
    if (!reply) {
        throw std::runtime_error("simulated vehicle did not answer a state query");
    }
    return reply->at("state");
}

std::uint16_t free_udp_port()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, which lets the kernel pick a free one; getsockname then
    // reads the choice back into address.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free UDP port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace veltraxon::mav::test
