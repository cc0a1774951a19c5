// Parse throughput of our MAVLink codec on the stream a PX4 autopilot sends a ground station
// (telemetry at the rates the gateway asks for, with commands and mission traffic mixed in):
// framing, checksum and decoding into typed messages, on one core. node-mavlink parses the same
// bytes for comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/codec/message_table.h"

namespace {

using namespace veltraxon::mav;
using Clock = std::chrono::steady_clock;

// Serialises one message as a frame at the end of `out`. `seq` is shared by reference across every
// call and wraps from 255 to 0, so consecutive frames carry consecutive numbers whatever their
// message type.
template <typename Msg>
void append(std::vector<std::uint8_t>& out, const Msg& msg, std::uint8_t& seq)
{
    codec::FrameBuffer buf{};
    const auto n = codec::write_frame(msg, {seq++, 1, 1}, buf);
    // Only the `n` bytes that write_frame reports go into the stream; copying the whole fixed-size
    // buffer would leave filler between frames.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// One second of a flying vehicle: position at 5 Hz, the rest at 1 Hz, values that move.
void one_second(std::vector<std::uint8_t>& out, std::uint8_t& seq, int t)
{
    msg::Heartbeat hb;
    hb.type = 2;
    hb.autopilot = 12;
    hb.base_mode = 157;
    hb.custom_mode = 0x04040000;
    hb.system_status = 4;
    append(out, hb, seq);
    // The five positions sit 200 ms apart: t = 3, i = 2 gives time_boot_ms 3400 and lat 473977420
    // + 111 + 2 = 473977533.
    for (int i = 0; i < 5; ++i) {
        msg::GlobalPositionInt p;
        p.time_boot_ms = static_cast<std::uint32_t>(t * 1000 + i * 200);
        p.lat = 473977420 + t * 37 + i;
        p.lon = 85455940 - t * 11 + i;
        p.alt = 508000 + i * 10;
        p.relative_alt = 20000 + i * 10;
        p.vx = static_cast<std::int16_t>(150 + i);
        p.vy = -30;
        p.vz = 2;
        // Wraps at 36000, so t = 400 gives 40000 and is stored as 4000.
        p.hdg = static_cast<std::uint16_t>((t * 100) % 36000);
        append(out, p, seq);
    }
    msg::GpsRawInt gps;
    gps.time_usec = static_cast<std::uint64_t>(t) * 1000000U;
    gps.fix_type = 3;
    gps.lat = 473977420 + t * 37;
    gps.lon = 85455940 - t * 11;
    gps.alt = 508000;
    gps.eph = 80;
    gps.epv = 120;
    gps.vel = 150;
    gps.cog = 9000;
    gps.satellites_visible = 12;
    append(out, gps, seq);
    msg::SysStatus s;
    s.onboard_control_sensors_present = 0x3520FC2F;
    s.onboard_control_sensors_enabled = 0x3520FC2F;
    s.onboard_control_sensors_health = 0x3520FC2F;
    s.load = 350;
    s.voltage_battery = 16200;
    s.current_battery = 1250;
    s.battery_remaining = 87;
    append(out, s, seq);
    msg::BatteryStatus b;
    b.voltages = {4050, 4050, 4050, 4050, 65535, 65535, 65535, 65535, 65535, 65535};
    b.current_battery = 1250;
    b.current_consumed = 420 + t;
    b.battery_remaining = 87;
    b.temperature = 2500;
    append(out, b, seq);
    msg::ExtendedSysState e;
    e.landed_state = 2;
    append(out, e, seq);
    msg::MissionCurrent mc;
    mc.seq = static_cast<std::uint16_t>(t % 12);
    mc.total = 12;
    mc.mission_state = 3;
    mc.mission_mode = 1;
    append(out, mc, seq);
    // A plain second holds 11 frames, and every fifth one holds these two more. Over 600 seconds
    // that makes 600 * 11 + 120 * 2 = 6840 frames.
    if (t % 5 == 0) {
        msg::CommandAck ack;
        ack.command = 176;
        ack.target_system = 245;
        ack.target_component = 190;
        append(out, ack, seq);
        msg::MissionItemInt item;
        item.target_system = 245;
        item.target_component = 190;
        item.seq = static_cast<std::uint16_t>(t % 12);
        item.frame = 6;
        item.command = 16;
        item.autocontinue = 1;
        item.param2 = 1.0F;
        item.x = 473977420 + t;
        item.y = 85455940 + t;
        item.z = 20.0F;
        append(out, item, seq);
    }
}

// The outcome of one timed pass. `checksum` is a running sum over decoded messages, unrelated to
// the checksum that each frame carries.
struct Rate {
    double seconds;
    std::uint64_t messages;
    std::uint64_t checksum;
};

// Times one pass over the whole stream. The parser is new for each pass and is built before the
// clock starts, so no run inherits state from the one before.
Rate parse_ours(const std::vector<std::uint8_t>& data)
{
    codec::FrameParser parser;
    std::uint64_t messages = 0;
    std::uint64_t checksum = 0;
    const auto start = Clock::now();
    constexpr std::size_t kChunk = 65536;
    // Chunks are cut at fixed offsets, so a frame can straddle two of them. One parser therefore
    // has to be fed every chunk in order; the last chunk may be shorter.
    for (std::size_t i = 0; i < data.size(); i += kChunk) {
        const std::size_t n = std::min(kChunk, data.size() - i);
        parser.feed(std::span<const std::uint8_t>(data.data() + i, n), [&](const codec::FrameView& frame) {
            // Turns the id known only at run time into a compile-time type: the visitor passes a
            // tag object, and its type selects which decode is instantiated.
            codec::visit_message_type(frame.message_id, [&](auto tag) {
                using Msg = decltype(tag);
                const Msg m = codec::decode<Msg>(frame);
                // Feeding a byte of each decoded message into a sum that is printed at the end
                // gives the decoding a visible result; otherwise the optimiser could drop it from
                // the timed loop.
                checksum += static_cast<std::uint64_t>(*reinterpret_cast<const std::uint8_t*>(&m));
            });
            // Counted outside the visitor, so a frame counts once the parser delivers it, whatever
            // the visitor does with its id.
            ++messages;
        });
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return {elapsed.count(), messages, checksum};
}

}  // namespace

int main()
{
    // Despite its name, this collects all 600 seconds, with one sequence counter running through
    // them.
    std::vector<std::uint8_t> second;
    std::uint8_t seq = 0;
    for (int t = 0; t < 600; ++t) {
        one_second(second, seq, t);
    }
    // About 64 MB for us, repeated from ten minutes of flight.
    std::vector<std::uint8_t> data;
    while (data.size() < (64U << 20)) {
        // Whole copies only, so no frame is cut at a seam and the size ends at or just past 64
        // MiB. The sequence number does jump there: 6840 frames end on 183 and the next copy
        // starts again at 0.
        data.insert(data.end(), second.begin(), second.end());
    }

    // The starting time is far longer than a real run, so the first run replaces it.
    Rate best{1e9, 0, 0};
    for (int run = 0; run < 5; ++run) {
        const Rate r = parse_ours(data);
        if (r.seconds < best.seconds) {
            best = r;
        }
    }
    // Rates use MB of 1e6 bytes while the sizes are set in MiB, so the 64 MiB minimum shows as
    // 67.1 MB.
    const double mb = static_cast<double>(data.size()) / 1e6;
    const double ours_mb_s = mb / best.seconds;
    const double ours_msg_s = static_cast<double>(best.messages) / best.seconds;
    std::printf("mix: ten minutes of flight in %zu bytes, %.1f bytes per frame on average\n", second.size(),
                static_cast<double>(data.size()) / static_cast<double>(best.messages));
    std::printf("%-28s %10.1f MB/s %12.0f messages/s  (%.1f MB, best of 5, checksum %llu)\n", "ours (1 core)", ours_mb_s,
                ours_msg_s, mb, static_cast<unsigned long long>(best.checksum % 1000));

    // node-mavlink on 8 MB of the same stream.
    const std::string path = "/tmp/veltraxon_mavlink_bench_" + std::to_string(::getpid()) + ".bin";
    {
        // The inner scope closes, and so flushes, the file before node opens it.
        std::ofstream file(path, std::ios::binary);
        // Cut by byte count, so the last frame in the file may be incomplete.
        const std::size_t n = std::min<std::size_t>(data.size(), 8U << 20);
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(n));
    }
    const std::string command = "node " + std::string(VELTRAXON_SOURCE_DIR) + "/bench/mavlink_parse_bench.mjs " + path;
    std::string output;
    // If the pipe cannot be opened, `output` stays empty and the JSON parse below throws, which
    // leads to the same report as a failed script.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
            output += buf;
        }
        ::pclose(pipe);
    }
    // Runs after pclose has waited for node to exit, so the script has finished with the file.
    std::remove(path.c_str());
    try {
        const auto node = nlohmann::json::parse(output);
        // at() throws on a missing key, so incomplete output ends in the catch below. Comparing
        // rates rather than times allows for the two parsers getting different amounts of data.
        const double node_mb_s = node.at("bytes").get<double>() / 1e6 / node.at("seconds").get<double>();
        const double node_msg_s = node.at("messages").get<double>() / node.at("seconds").get<double>();
        std::printf("%-28s %10.1f MB/s %12.0f messages/s  (%.1f MB)\n", "node-mavlink (1 core)", node_mb_s, node_msg_s,
                    node.at("bytes").get<double>() / 1e6);
        std::printf("ours / node-mavlink: %.0fx\n", ours_mb_s / node_mb_s);
    } catch (const std::exception& e) {
        // Our own figures are already printed by now; only the comparison is lost, and the exit
        // status says so.
        std::printf("node-mavlink: no figures (%s); output: %s\n", e.what(), output.c_str());
        return 1;
    }
    return 0;
}
