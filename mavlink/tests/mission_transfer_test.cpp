/*
 * Drives mission uploads and downloads by hand, with no network and no vehicle. Each test plays
 * the vehicle by passing messages and time points straight to the transfer, so timeouts are
 * reached without sleeping. The fixture turns every outgoing message into a short string and
 * collects the completions, which lets a test compare a whole exchange as one ordered list.
 * Results are appended rather than overwritten, so a transfer that ended twice would show.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "mission_transfer.h"

namespace {

using namespace std::chrono_literals;
using namespace veltraxon::mav;
using namespace veltraxon::mav::detail;
using Result = Mission::Result;

// A transfer whose messages are recorded by name (and sequence or result) and whose completions
// are counted.
struct Fixture {
    Fixture()
        : transfer(
              [this](const MissionTransfer::Outgoing& out) {
                  // The visit picks a record overload by message type, so an outgoing type that
                  // none of them accepts stops the build instead of going unrecorded.
                  std::visit([this](const auto& m) { record(m); }, out);
              },
              1, 1)
    {
    }

    void record(const msg::MissionCount& m) { sent.push_back("COUNT " + std::to_string(m.count)); }
    void record(const msg::MissionItemInt& m) { sent.push_back("ITEM " + std::to_string(m.seq)); }
    void record(const msg::MissionRequestList&) { sent.push_back("REQUEST_LIST"); }
    void record(const msg::MissionRequestInt& m) { sent.push_back("REQUEST " + std::to_string(m.seq)); }
    void record(const msg::MissionAck& m) { sent.push_back("ACK " + std::to_string(m.type)); }
    void record(const msg::MissionClearAll&) { sent.push_back("CLEAR"); }

    MissionTransfer::Completion completion()
    {
        return [this](Result r, std::vector<msg::MissionItemInt> items) {
            results.push_back(r);
            downloaded = std::move(items);
        };
    }

    // The items are identical copies, so the different numbers seen later in the ITEM records are
    // set by the transfer itself.
    void upload(std::size_t count) { transfer.upload(std::vector<msg::MissionItemInt>(count), 0, completion()); }
    void request(std::uint16_t seq, Clock::time_point at) { transfer.on_request_int({seq, 245, 190, 0}, at); }
    void ack(std::uint8_t type) { transfer.on_ack({245, 190, type, 0, 0}); }

    std::vector<std::string> sent;
    std::vector<Result> results;
    std::vector<msg::MissionItemInt> downloaded;
    // Declared last, so the vectors its callbacks write to are built before it and destroyed after
    // it.
    MissionTransfer transfer;
};

TEST(MissionTransfer, UploadSurvivesALostRequestAndALostAcknowledgement)
{
    Fixture f;
    // Taken before the upload starts; the steps of 600 ms below are long enough to run out one
    // wait.
    const auto t0 = Clock::now();
    f.upload(2);
    f.transfer.tick(t0 + 600ms);  // the vehicle's first request was lost: count again
    f.request(0, t0 + 700ms);
    f.request(1, t0 + 800ms);
    f.transfer.tick(t0 + 1400ms);  // its acknowledgement was lost: the last item again
    EXPECT_TRUE(f.results.empty());
    f.ack(0);
    EXPECT_EQ(f.sent, (std::vector<std::string>{"COUNT 2", "COUNT 2", "ITEM 0", "ITEM 1", "ITEM 1"}));
    EXPECT_EQ(f.results, (std::vector<Result>{Result::Success}));
    f.ack(0);  // a repeated acknowledgement finds nothing to end
    EXPECT_EQ(f.results.size(), 1U);
}

TEST(MissionTransfer, UploadEndsOnVehicleFaults)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&, Clock::time_point)> vehicle;
        Result expected;
        const char* last_sent;
    };
    // With three items the valid requests are 0 to 2, so 3 is the first one past the end. In the
    // early acceptance case the first acknowledgement is ignored, while the second comes after one
    // item of three and ends the upload with an error.
    const std::vector<Case> cases{
        {"no space", [](Fixture& f, Clock::time_point) { f.ack(4); }, Result::TooManyMissionItems, "COUNT 3"},
        {"accepted early",
         [](Fixture& f, Clock::time_point t) {
             f.ack(0);  // before any request: the late answer to an earlier upload, not ours
             f.request(0, t);
             f.ack(0);
         },
         Result::ProtocolError, "ITEM 0"},
        {"request past the end", [](Fixture& f, Clock::time_point t) { f.request(3, t); }, Result::ProtocolError,
         "ACK 13"},
        {"plain request", [](Fixture& f, Clock::time_point) { f.transfer.on_request_plain({0, 245, 190, 0}); },
         Result::IntMessagesNotSupported, "ACK 3"},
        {"silence",
         [](Fixture& f, Clock::time_point t) {
             // One step more than the retries: the first ones each use up a resend, and the last
             // lets the final wait run out.
             for (int i = 1; i <= MissionTransfer::kRetries + 1; ++i) {
                 f.transfer.tick(t + i * 510ms);
             }
         },
         Result::Timeout, "ACK 15"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.upload(3);
        c.vehicle(f, Clock::now());
        // Comparing with a list of one also proves that the completion ran exactly once.
        EXPECT_EQ(f.results, std::vector<Result>{c.expected}) << c.name;
        EXPECT_EQ(f.sent.back(), c.last_sent) << c.name;
    }
}

TEST(MissionTransfer, DownloadAsksItemByItemAndAcknowledges)
{
    Fixture f;
    const auto t0 = Clock::now();
    f.transfer.download(0, f.completion());
    f.transfer.on_count({2, 245, 190, 0, 0}, t0);
    // Must not start the download over: the expected list below holds a single REQUEST 0.
    f.transfer.on_count({2, 245, 190, 0, 0}, t0);  // answer to a repeated list request
    msg::MissionItemInt item;
    item.seq = 0;
    f.transfer.on_item(item, t0);
    // Taking the copy for the next item would skip item 1. The second REQUEST 1 below comes from
    // the tick, not from this.
    f.transfer.on_item(item, t0);  // a late copy
    f.transfer.tick(t0 + 600ms);
    item.seq = 1;
    f.transfer.on_item(item, t0 + 700ms);
    EXPECT_EQ(f.sent, (std::vector<std::string>{"REQUEST_LIST", "REQUEST 0", "REQUEST 1", "REQUEST 1", "ACK 0"}));
    EXPECT_EQ(f.results, (std::vector<Result>{Result::Success}));
    EXPECT_EQ(f.downloaded.size(), 2U);

    Fixture empty;
    empty.transfer.download(0, empty.completion());
    // A count of zero ends the download at once, with no item to ask for.
    empty.transfer.on_count({0, 245, 190, 0, 0}, t0);
    EXPECT_EQ(empty.results, (std::vector<Result>{Result::Success}));
    EXPECT_TRUE(empty.downloaded.empty());
}

TEST(MissionTransfer, OneAtATimeAndEachEndsOnce)
{
    Fixture f;
    f.upload(1);
    // The refused download reports Busy through its own completion and leaves the upload running,
    // which ends later with the close.
    f.transfer.download(0, f.completion());
    EXPECT_EQ(f.results, (std::vector<Result>{Result::Busy}));
    f.transfer.close();
    f.transfer.close();
    f.upload(1);
    EXPECT_EQ(f.results, (std::vector<Result>{Result::Busy, Result::TransferCancelled, Result::NoSystem}));
    EXPECT_EQ(f.sent, (std::vector<std::string>{"COUNT 1"}));  // nothing after the close
}

}  // namespace
