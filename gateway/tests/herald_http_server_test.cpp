/*
 * Drives a real HeraldHttpServer over loopback with the curl command and checks both the HTTP
 * answer and what came of the report. The fixture starts a server on a free port with one mapped
 * source, and its post helpers put each body in a temporary file and return curl's status and body
 * length as text. An accepted report passes through the HeraldWardManager to the FakeTransport,
 * whose sent messages the tests read back; refusals are checked by status, by captured warnings
 * and by nothing having been sent. The last two tests build their own servers to exercise start
 * and stop. Both curl and protoc must be on the PATH.
 */
#include "herald_http_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "fake_ward_dispatcher.h"
#include "log_capture.h"
#include "support/temp_dir.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using testing::FakeTransport;
using testing::FakeWardDispatcher;
using testing::LogCapture;
using test_support::TempDir;
using testing::wait_for;

// Returns only what the command writes to standard output. The exit status is dropped and a failed
// popen looks like a silent command, so callers have to compare the text itself.
std::string run(const std::string& command) {
  std::string output;
  // unique_ptr skips its deleter for a null pointer, so pclose is called only on a pipe that
  // opened. It also waits for the command to exit before run returns.
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) {
    return output;
  }
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
    output.append(buffer, count);
  }
  return output;
}

// Encodes a text-format report with protoc itself, independent of our own code.
std::string protoc_encode(const TempDir& dir, const std::string& text) {
  const auto input = dir.write("report.txt", text);
  const auto output = (dir.path() / "report.bin").string();
  // The trailing "echo ok" runs only if protoc succeeds, which makes its exit status visible in
  // the output that run returns.
  const std::string command = "protoc --encode=herald.v0.Herald --proto_path=" VELTRAXON_SOURCE_DIR
                              "/proto herald/v0/herald.proto < '" +
                              input + "' > '" + output + "' && echo ok";
  EXPECT_EQ(run(command), "ok\n") << command;
  return output;
}

// The right-hand names are keys of the posted JSON, so "serial" supplies the ward id. The
// source_name is the last path segment in /herald/mapped/yard_tags.
constexpr const char* kMapping = R"(source_name: yard_tags
entity_class: ENTITY_CLASS_GROUND_VEHICLE
fields:
  entity_id: serial
  timestamp_ms: time
  latitude_deg: lat
  longitude_deg: lon
)";

class HeraldHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mapping_file = dir.write("mappings/yard.yaml", kMapping);
    auto mapping = HeraldFieldMapper::load_mapping(mapping_file);
    ASSERT_TRUE(mapping);
    HeraldHttpServer::MappingTable table;
    table.emplace(mapping->source_name, *mapping);
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // number is known only after the bind, hence the wait before port() is read.
    server = std::make_unique<HeraldHttpServer>(herald, "127.0.0.1", 0, std::move(table));
    server->start();
    ASSERT_TRUE(wait_for([&] { return server->is_listening(); }));
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }

  // curl's status code and body length: "<status> <bytes>".
  std::string post(const std::string& path, const std::string& body_file,
                   const std::string& content_type = "") {
    // A header with nothing after the colon makes curl leave Content-Type out. Without it curl
    // would send its own form type for a body given with --data-binary.
    const std::string header = content_type.empty() ? "-H 'Content-Type:'"
                                                    : "-H 'Content-Type: " + content_type + "'";
    // --data-binary sends the file byte for byte, where plain -d would strip newlines and damage
    // protobuf bodies. The answer's body goes to /dev/null so that only the -w text is returned,
    // "200 0" for a success with an empty body.
    return run("curl -s -o /dev/null -w '%{http_code} %{size_download}' -X POST " + header +
               " --data-binary @'" + body_file + "' '" + base + path + "'");
  }
  std::string post_text(const std::string& path, const std::string& body,
                        const std::string& content_type = "") {
    return post(path, dir.write("body", body), content_type);
  }

  TempDir dir;
  std::string mapping_file;
  FakeTransport transport;
  FakeWardDispatcher wards;
  // Built from the two fakes above it, so it must be declared after them. Members are destroyed in
  // reverse, which ends the server before the manager it was given.
  HeraldWardManager herald{transport, wards};
  std::unique_ptr<HeraldHttpServer> server;
  std::string base;
};

TEST_F(HeraldHttpServerTest, BinaryReportsBecomeWards) {
  const auto body = protoc_encode(dir, R"(
    entity_id: "cow-17" timestamp_ms: 1710074096000 entity_class: ENTITY_CLASS_LIVESTOCK_TAG
    position { latitude_deg: 47.5 longitude_deg: 8.25 altitude_msl_m: 410 }
    battery { voltage_v: 3.7 remaining_pct: 64 } health_ok: true tags: "herd-a"
    metadata { key: "k" value: "v" })");
  // The empty string posts with no Content-Type at all, which must be read as binary just like the
  // two named types.
  for (const std::string content_type : {"", "application/octet-stream", "application/x-protobuf"}) {
    EXPECT_EQ(post("/herald", body, content_type), "200 0") << content_type;
  }
  const auto sent = transport.sent();
  // Three posts give four messages: the first report of an id yields ward info and then ward
  // state, and the two repeats add only two more.
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[0].envelope.ward_info().ward_id(), "cow-17");
  EXPECT_EQ(sent[0].envelope.ward_info().ward_class(), veltraxon::v1::WARD_CLASS_LIVESTOCK_TAG);
  const auto& state = sent[1].envelope.ward_state();
  EXPECT_EQ(state.timestamp_ms(), 1710074096000ULL);
  EXPECT_DOUBLE_EQ(state.position().latitude_deg(), 47.5);
  EXPECT_FLOAT_EQ(state.battery().remaining_pct(), 64.0F);
  EXPECT_FALSE(state.has_gps());
  ASSERT_EQ(state.tags_size(), 1);
  EXPECT_EQ(state.tags(0), "herd-a");
}

TEST_F(HeraldHttpServerTest, JsonReportsNeedTheExactContentType) {
  LogCapture log;
  // Protobuf's JSON form accepts both lowerCamelCase and the original field names, so the two
  // spellings are mixed here. The empty "gps" object still marks the field as present, unlike the
  // binary report above, which leaves it out.
  const std::string json =
      R"({"entityId": "truck-1", "timestampMs": "1710074096000", "entityClass": "ENTITY_CLASS_GROUND_VEHICLE",
          "position": {"latitudeDeg": 1.5, "longitude_deg": 2.5}, "gps": {}})";
  EXPECT_EQ(post_text("/herald", json, "application/json"), "200 0");
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].envelope.ward_state().ward_id(), "truck-1");
  EXPECT_DOUBLE_EQ(sent[1].envelope.ward_state().position().longitude_deg(), 2.5);
  EXPECT_TRUE(sent[1].envelope.ward_state().has_gps());

  const std::string size = std::to_string(json.size());
  // A charset parameter or different letter case is enough to miss the JSON path: the body that
  // just got 200 is now undecodable.
  EXPECT_EQ(post_text("/herald", json, "application/json; charset=utf-8"), "400 0");
  EXPECT_EQ(log.count(spdlog::level::warn, "undecodable " + size + " byte Herald HTTP body"), 1U);
  EXPECT_EQ(post_text("/herald", json, "Application/JSON"), "400 0");
}

TEST_F(HeraldHttpServerTest, UndecodableAndUnacceptableReportsAreRefused) {
  LogCapture log;
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string answer;
  };
  // In the two binary cases 0x0a opens a length-delimited field 1. The first gives it two bytes
  // that are not UTF-8; the second announces 0x10, that is 16 bytes, and supplies 3. The literal
  // is split before "abc" because those letters would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"unknown JSON field", R"({"entityId": "a", "colour": "red"})", "application/json", "400 0"},
      {"unknown enum name", R"({"entityId": "a", "entityClass": "BOAT"})", "application/json", "400 0"},
      {"not JSON", "{", "application/json", "400 0"},
      {"invalid UTF-8 id", std::string("\x0a\x02\xff\xfe", 4), "", "400 0"},
      {"truncated protobuf", std::string("\x0a\x10" "abc", 5), "", "400 0"},
      {"empty body: empty id", "", "", "400 0"},
      {"id over 128 bytes", R"({"entityId": ")" + std::string(129, 'x') + R"("})", "application/json",
       "400 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post_text("/herald", c.body, c.content_type), c.answer) << c.name;
  }
  EXPECT_TRUE(transport.sent().empty());
  // Only the first five cases fail to decode. An empty body is a valid protobuf message with
  // default values, and the 129 character id is well-formed JSON, so those two are refused for
  // their id.
  EXPECT_GE(log.count(spdlog::level::warn, "byte Herald HTTP body"), 5U);
}

TEST_F(HeraldHttpServerTest, MavlinkWardIdsGetConflictOnBothRoutes) {
  wards.add_ward("4012");
  EXPECT_EQ(post_text("/herald", R"({"entityId": "4012"})", "application/json"), "409 0");
  // The numeric serial has to become the text "4012" before the comparison, or it would not
  // collide with the existing ward.
  EXPECT_EQ(post_text("/herald/mapped/yard_tags", R"({"serial": 4012, "time": 1, "lat": 1, "lon": 2})"),
            "409 0");
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(HeraldHttpServerTest, MappedSourcesPostThroughTheirMapping) {
  LogCapture log;
  // The mapped route reads the body as JSON even when it is labelled text/plain, and it converts
  // the latitude given as the string "1.5" to a number.
  EXPECT_EQ(post_text("/herald/mapped/yard_tags", R"({"serial": "t-9", "time": 5, "lat": "1.5", "lon": 2})",
                      "text/plain"),
            "200 0");
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].envelope.ward_info().ward_id(), "t-9");
  EXPECT_EQ(sent[0].envelope.ward_info().ward_class(), veltraxon::v1::WARD_CLASS_GROUND);
  EXPECT_DOUBLE_EQ(sent[1].envelope.ward_state().position().latitude_deg(), 1.5);

  struct Case {
    std::string path;
    std::string body;
    std::string answer;
    std::string warning;  // empty: no warning at all
  };
  // A well-formed name without a mapping is warned about, while an empty name or one with a dot or
  // an escaped space gets 404 silently. 1e400 is valid JSON syntax but exceeds the range of a
  // double, so the parser itself rejects it.
  const Case cases[] = {
      {"/herald/mapped/other", "{}", "404 0", "Herald mapped request for unknown source 'other'"},
      {"/herald/mapped/", "{}", "404 0", ""},
      {"/herald/mapped/yard.tags", "{}", "404 0", ""},
      {"/herald/mapped/yard%20tags", "{}", "404 0", ""},
      {"/herald/mapped/yard_tags", "not json", "400 0",
       "Herald mapped source 'yard_tags': undecodable 8 byte JSON body ("},
      {"/herald/mapped/yard_tags", R"({"serial": 1, "time": 1e400, "lat": 1, "lon": 1})", "400 0",
       "undecodable 48 byte JSON body ([json.exception.out_of_range.406]"},
      {"/herald/mapped/yard_tags", R"({"serial": 1, "lat": 1, "lon": 1})", "400 0",
       "payload missing numeric timestamp at path 'time'"},
      {"/herald/mapped/yard_tags", R"({"serial": "", "time": 1, "lat": 1, "lon": 1})", "400 0",
       "empty entity_id"},
  };
  for (const auto& c : cases) {
    // Each case counts warnings from zero; otherwise the silent cases would see those of earlier
    // ones.
    log.clear();
    EXPECT_EQ(post_text(c.path, c.body), c.answer) << c.path << " " << c.body;
    if (c.warning.empty()) {
      EXPECT_EQ(log.count(spdlog::level::warn), 0U) << c.path;
    } else {
      EXPECT_EQ(log.count(spdlog::level::warn, c.warning), 1U)
          << c.warning << " | " << (log.lines().empty() ? "" : log.lines()[0].text);
    }
  }
}

TEST_F(HeraldHttpServerTest, OtherRoutesAndOversizedBodiesAreRefusedByTheServer) {
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' '" + base + "/herald'"), "404");
  EXPECT_EQ(post_text("/heraldx", "{}"), "404 0");
  const auto big = dir.write("big", std::string(HeraldHttpServer::kMaxBodyBytes + 1, 'x'));
  // One byte over the limit. Only the status is compared, since the length of the server's own
  // error body does not matter here.
  EXPECT_EQ(post("/herald", big).substr(0, 3), "413");
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(HeraldHttpServerTest, AFullWardTableAnswersServiceUnavailable) {
  // Fills the table by calling the manager directly, which spares one curl process per ward.
  for (std::size_t i = 0; i < HeraldWardManager::kMaxHeraldWards; ++i) {
    herald::v0::Herald report;
    report.set_entity_id("w" + std::to_string(i));
    ASSERT_EQ(herald.ingest(report), IngestResult::Accepted);
  }
  EXPECT_EQ(post_text("/herald", R"({"entityId": "new"})", "application/json"), "503 0");
  // A ward that already has its place is still served when the table is full; only new ids are
  // turned away.
  EXPECT_EQ(post_text("/herald", R"({"entityId": "w5"})", "application/json"), "200 0");
}

TEST_F(HeraldHttpServerTest, KeepAliveConnectionsServeManyRequests) {
  // Several requests over one connection: curl reuses it for URLs given together.
  const auto body = dir.write("k", R"({"entityId": "k"})");
  std::string command = "curl -s";
  for (int i = 0; i < 3; ++i) {
    // --next starts a fresh set of options, so output, format, header and body are repeated for
    // each URL. num_connects is 1 for the request that opened a connection and 0 for those that
    // reused it.
    command += std::string(i > 0 ? " --next" : "") +
               " -o /dev/null -w '%{http_code} %{num_connects}\\n' -H 'Content-Type: application/json'"
               " --data-binary @'" + body + "' '" + base + "/herald'";
  }
  EXPECT_EQ(run(command), "200 1\n200 0\n200 0\n");
}

TEST(HeraldHttpServerStart, AnOccupiedPortIsLoggedAndTheRestGoesOn) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  HeraldHttpServer first(herald, "127.0.0.1", 0, {});
  first.start();
  ASSERT_TRUE(wait_for([&] { return first.is_listening(); }));

  LogCapture log;
  HeraldHttpServer second(herald, "127.0.0.1", first.port(), {});
  second.start();
  const std::string line = "Herald HTTP listener failed to bind 127.0.0.1:" + std::to_string(first.port());
  // The bind failure does not come back from start(), so the test has to wait for its log line.
  EXPECT_TRUE(wait_for([&] { return log.has(spdlog::level::err, line); }));
  second.start();  // no second thread, no second line
  second.stop();
  first.stop();
  EXPECT_FALSE(first.is_listening());
  // Counted after both servers have stopped, so a late line from the repeated start() would be
  // caught too.
  EXPECT_EQ(log.count(spdlog::level::err, line), 1U);
}

TEST(HeraldHttpServerStart, StopRightAfterStartEndsTheListener) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  // Stopping without waiting for the listener may catch it at any stage of starting up. Twenty
  // rounds give different interleavings a chance to occur.
  for (int i = 0; i < 20; ++i) {
    HeraldHttpServer server(herald, "127.0.0.1", 0, {});
    server.start();
    server.stop();
    EXPECT_FALSE(server.is_listening());
  }
}

}  // namespace
}  // namespace veltraxon::gateway
