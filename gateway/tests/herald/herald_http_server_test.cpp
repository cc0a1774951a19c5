/*
 * Drives a HeraldHttpServer over loopback and checks the HTTP answer, the messages that reach a
 * FakeTransport and the warnings in a LogCapture. Ordinary requests go through curl in a shell;
 * RawConnection serves where a test needs half-sent requests or must see the peer close. The
 * fixture starts one server with a single mapping, the limit and start-up tests build their own,
 * and the last test drives HttpListener directly. A server given port 0 gets its port from the
 * system, so tests ask for it only after the bind. Servers are declared after the manager and
 * fakes they use, and so are destroyed first.
 */
#include "herald/herald_http_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_transport.h"
#include "fake_ward_dispatcher.h"
#include "http/http_listener.h"
#include "log_capture.h"
#include "loopback_connect.h"
#include "support/temp_dir.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using test_rig::FakeTransport;
using test_rig::FakeWardDispatcher;
using test_rig::LogCapture;
using test_support::TempDir;
using test_rig::wait_for;

// Runs a shell command and returns its standard output. The exit status is not reported, so
// callers have the command print what they need to check; a pipe that cannot be opened gives an
// empty string.
std::string run(const std::string& command) {
  std::string output;
  // The deleter waits for the command to end. unique_ptr does not call it for a null pipe.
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

// A plain TCP client, for what curl will not send: trickled bytes, chunks without end, bodies
// without a length. From 127.0.0.1 or another address of 127/8.
class RawConnection {
 public:
  // connected_ is computed from socket_, which works because members are initialised in the order
  // they are declared, socket_ first.
  explicit RawConnection(std::uint16_t port, const char* from = nullptr)
      : socket_(test_rig::connect_loopback(port, from)), connected_(socket_ >= 0) {}
  ~RawConnection() {
    if (socket_ >= 0) ::close(socket_);
  }
  // The destructor closes the descriptor, so a copy would close it twice, and perhaps hit a number
  // already given to another socket.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the peer no longer takes bytes.
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    // send may take only part of the bytes, so the loop continues from where it stopped. An empty
    // string sends nothing and counts as success.
    while (sent < bytes.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process.
      const ssize_t count = ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    // True means that the kernel took the bytes, not that the server has read them.
    return true;
  }
  // What arrives until the peer closes (or the time-out passes; then closed() stays false), or
  // until what arrived ends with `until`.
  std::string read_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                const std::string& until = {}) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    // `until` has to be the very end of what has arrived in this call. If a body came in together
    // with the blank line after the headers, the loop would go on waiting, so the callers that
    // pass it expect answers without a body.
    while (std::chrono::steady_clock::now() < deadline &&
           (until.empty() || !received.ends_with(until))) {
      pollfd entry{socket_, POLLIN, 0};
      // Waits in steps of 50 ms, so that the deadline is checked even while nothing arrives. An
      // interrupted poll is simply tried again.
      if (::poll(&entry, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative count an error such as a reset; both count as
      // closed, since the server may drop a connection with unread bytes in it.
      if (count <= 0) {
        closed_ = true;
        break;
      }
      received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
  }
  // Reflects only what read_until_closed has seen: a close by the peer goes unnoticed until the
  // next read. Once true it stays true.
  bool closed() const { return closed_; }

 private:
  int socket_;
  bool connected_ = false;
  bool closed_ = false;
};

// Without a line break, find gives npos and the whole text is returned, so an empty response
// yields an empty status line.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Encodes a text-format report with protoc itself, independent of our own code.
std::string protoc_encode(const TempDir& dir, const std::string& text) {
  const auto input = dir.write("report.txt", text);
  const auto output = (dir.path() / "report.bin").string();
  // Needs protoc on the PATH. The trailing echo runs only if the encoding succeeded, which makes
  // success visible to run, as that returns output and no exit status.
  const std::string command = "protoc --encode=herald.v0.Herald --proto_path=" VELTRAXON_SOURCE_DIR
                              "/proto herald/v0/herald.proto < '" +
                              input + "' > '" + output + "' && echo ok";
  EXPECT_EQ(run(command), "ok\n") << command;
  return output;
}

// The source name is also the last part of the URL, /herald/mapped/yard_tags. The values under
// fields are the JSON keys that a posted document has to use.
constexpr const char* kMapping = R"(source_name: yard_tags
entity_class: ENTITY_CLASS_GROUND_VEHICLE
fields:
  entity_id: serial
  timestamp_ms: time
  latitude_deg: lat
  longitude_deg: lon
)";

// One running server with the yard_tags mapping, the fakes behind it, and helpers that post with
// curl. A request goes from the server to the ward manager and from there to the transport, where
// tests look for the messages.
class HeraldHttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mapping_file = dir.write("mappings/yard.yaml", kMapping);
    auto mapping = HeraldFieldMapper::load_mapping(mapping_file);
    // Must stop here on failure: the lines below dereference the mapping.
    ASSERT_TRUE(mapping);
    HeraldHttpServer::MappingTable table;
    // Keyed by the source name from the file, which is what the mapped route is asked for.
    table.emplace(mapping->source_name, *mapping);
    server = std::make_unique<HeraldHttpServer>(herald, "127.0.0.1", 0, std::move(table));
    server->start();
    // start returns before the listener is necessarily ready, so the port is read only after this
    // wait.
    ASSERT_TRUE(wait_for([&] { return server->is_listening(); }));
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }

  // curl's status code and body length: "<status> <bytes>".
  std::string post(const std::string& path, const std::string& body_file,
                   const std::string& content_type = "", const std::string& extra = "") {
    // An empty type sends no Content-Type at all: a header given to curl with nothing after the
    // colon removes the one it would add, which for --data-binary is the form type.
    const std::string header = content_type.empty() ? "-H 'Content-Type:'"
                                                    : "-H 'Content-Type: " + content_type + "'";
    // --data-binary sends the file byte for byte, where -d would strip line breaks and damage
    // binary reports. `extra` goes into the shell command as it is, so callers do their own
    // quoting.
    return run("curl -s -o /dev/null -w '%{http_code} %{size_download}' -X POST " + header + " " +
               extra + " --data-binary @'" + body_file + "' '" + base + path + "'");
  }
  std::string post_text(const std::string& path, const std::string& body,
                        const std::string& content_type = "", const std::string& extra = "") {
    return post(path, dir.write("body", body), content_type, extra);
  }
  // The status code and the answer's text: "<status> <text>".
  std::string answer_to(const std::string& path, const std::string& body,
                        const std::string& content_type = "") {
    const std::string header = content_type.empty() ? "-H 'Content-Type:'"
                                                    : "-H 'Content-Type: " + content_type + "'";
    // curl prints the body first and the three digits of the status last.
    const std::string output = run("curl -s -w '%{http_code}' -X POST " + header + " --data-binary @'" +
                                   dir.write("body", body) + "' '" + base + path + "'");
    // Moves the status to the front: "entity_id is empty\n400" becomes "400 entity_id is empty\n".
    // The minimum keeps the arithmetic in range when curl printed fewer than three characters.
    return output.substr(output.size() - std::min<std::size_t>(3, output.size())) + " " +
           output.substr(0, output.size() - std::min<std::size_t>(3, output.size()));
  }

  // Installed before the server's threads start: the default logger is not replaced while they log.
  LogCapture log;
  TempDir dir;
  std::string mapping_file;
  FakeTransport transport;
  FakeWardDispatcher wards;
  // Built from transport and wards, so it must be declared after them. The interval of zero lets
  // reports that follow each other at once each produce a state, which the count in
  // BinaryReportsBecomeWards relies on.
  HeraldWardManager herald{transport, wards, {.min_state_interval = std::chrono::milliseconds(0)}};
  // Declared after everything its threads use, so it is destroyed, and its threads ended, before
  // the manager, the fakes and the log.
  std::unique_ptr<HeraldHttpServer> server;
  std::string base;
};

TEST_F(HeraldHttpServerTest, BinaryReportsBecomeWards) {
  const auto body = protoc_encode(dir, R"(
    entity_id: "cow-17" timestamp_ms: 1710074096000 entity_class: ENTITY_CLASS_LIVESTOCK_TAG
    position { latitude_deg: 47.5 longitude_deg: 8.25 altitude_msl_m: 410 }
    battery { voltage_v: 3.7 remaining_pct: 64 } health_ok: true tags: "herd-a"
    metadata { key: "k" value: "v" })");
  // The binary route must accept a missing type as well as both binary ones; the same report is
  // posted three times.
  for (const std::string content_type : {"", "application/octet-stream", "application/x-protobuf"}) {
    EXPECT_EQ(post("/herald", body, content_type), "200 0") << content_type;
  }
  const auto sent = transport.sent();
  // One ward_info, for the first report of this ward, and one ward_state for each of the three
  // posts.
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[0].envelope.ward_info().ward_id(), "cow-17");
  EXPECT_EQ(sent[0].envelope.ward_info().ward_class(), veltraxon::v1::WARD_CLASS_LIVESTOCK_TAG);
  const auto& state = sent[1].envelope.ward_state();
  EXPECT_EQ(state.timestamp_ms(), 1710074096000ULL);
  EXPECT_DOUBLE_EQ(state.position().latitude_deg(), 47.5);
  EXPECT_FLOAT_EQ(state.battery().remaining_pct(), 64.0F);
  // The report had no gps part, and the state must not invent one. The JSON test below posts an
  // empty gps object and expects it to be present.
  EXPECT_FALSE(state.has_gps());
  ASSERT_EQ(state.tags_size(), 1);
  EXPECT_EQ(state.tags(0), "herd-a");
}

TEST_F(HeraldHttpServerTest, JsonReportsAreKnownByTheirMediaTypeWhateverItsParameters) {
  // Mixes lowerCamelCase keys with the schema's own longitude_deg, and gives the 64-bit time as a
  // string, the way protobuf JSON writes such numbers.
  const std::string json =
      R"({"entityId": "truck-1", "timestampMs": "1710074096000", "entityClass": "ENTITY_CLASS_GROUND_VEHICLE",
          "position": {"latitudeDeg": 1.5, "longitude_deg": 2.5}, "gps": {}})";
  EXPECT_EQ(post_text("/herald", json, "application/json"), "200 0");
  // Takes the messages out of the fake, so that those of the later posts are not mixed with these.
  const auto sent = transport.take_sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[1].envelope.ward_state().ward_id(), "truck-1");
  EXPECT_DOUBLE_EQ(sent[1].envelope.ward_state().position().longitude_deg(), 2.5);
  EXPECT_TRUE(sent[1].envelope.ward_state().has_gps());

  // Accepted reports are answered without a body, so answer_to gives the status and a bare space.
  // The type application/jsonl makes sure that the whole media type is compared and not just its
  // beginning.
  const std::pair<const char*, const char*> cases[] = {
      {"application/json; charset=utf-8", "200 "},
      {"Application/JSON", "200 "},
      {"application/json ;charset=UTF-8", "200 "},
      // Other types are binary protobuf, which this text is not.
      {"application/jsonl",
       "400 the body looks like JSON, but the request has Content-Type 'application/jsonl': send a "
       "JSON report with the header Content-Type: application/json\n"},
      {"text/json",
       "400 the body looks like JSON, but the request has Content-Type 'text/json': send a JSON "
       "report with the header Content-Type: application/json\n"},
  };
  for (const auto& [content_type, answer] : cases) {
    EXPECT_EQ(answer_to("/herald", json, content_type), answer) << content_type;
  }
  // Two of the five cases are refused, and each leaves one warning with the size of the body.
  EXPECT_EQ(log.count(spdlog::level::warn,
                      "undecodable " + std::to_string(json.size()) + " byte Herald HTTP body"),
            2U);
}

TEST_F(HeraldHttpServerTest, PagesOfOtherSitesAreRefusedAndDevicesServed) {
  const std::string json = R"({"entityId": "o-1"})";
  const std::string mapped = R"({"serial": "o-2", "time": 5, "lat": 1, "lon": 2})";
  struct Case {
    const char* origin;  // nullptr: no Origin header, as from a device or a script
    const char* answer;
  };
  // A page's port and scheme do not matter as long as its host is this machine. The last entry
  // starts with "localhost" but belongs to another domain, so comparing a prefix would let it in.
  // Browsers send "null" for pages without an origin of their own, such as sandboxed frames. The
  // second number in an answer is the length of its text.
  const Case cases[] = {
      {nullptr, "200 0"},
      {"http://localhost:5173", "200 0"},
      {"http://127.0.0.1", "200 0"},
      {"https://[::1]:8443", "200 0"},
      {"http://evil.example", "403 38"},
      {"null", "403 38"},
      {"http://localhost.evil.example", "403 38"},
  };
  for (const auto& c : cases) {
    const std::string extra = c.origin == nullptr ? "" : std::string("-H 'Origin: ") + c.origin + "'";
    // The requests a browser sends without asking first, on both routes.
    EXPECT_EQ(post_text("/herald", json, "application/json", extra), c.answer) << c.origin;
    EXPECT_EQ(post_text("/herald/mapped/yard_tags", mapped, "text/plain", extra), c.answer) << c.origin;
    EXPECT_EQ(post_text("/herald/mapped/yard_tags", mapped, "application/x-www-form-urlencoded", extra),
              c.answer)
        << c.origin;
    // Emptied after each origin; otherwise the messages of an accepted origin would make the check
    // for a refused one fail.
    const auto sent = transport.take_sent();
    if (std::string(c.answer) == "200 0") {
      EXPECT_FALSE(sent.empty()) << c.origin;
    } else {
      EXPECT_TRUE(sent.empty()) << c.origin;
      EXPECT_EQ(log.count(spdlog::level::warn, std::string("Origin '") + c.origin +
                                                   "' is not a page on this machine"),
                3U);
    }
  }
}

// Every refusal says what to mend, in one line: the header to add, the key or field at fault.
TEST_F(HeraldHttpServerTest, UndecodableAndUnacceptableReportsAreRefusedWithTheReason) {
  constexpr const char* kNeedsJsonType =
      "send a JSON report with the header Content-Type: application/json\n";
  constexpr const char* kKeys =
      " (the keys are the fields of herald.v0.Herald, as in the schema or in lowerCamelCase)\n";
  struct Case {
    const char* name;
    std::string body;
    std::string content_type;
    std::string answer;  // status and text
    bool logged;         // "undecodable ... byte Herald HTTP body: <text>"
  };
  // In the binary cases 0x0a announces field 1 as bytes and the next byte is their length. The
  // first gives two bytes that are not UTF-8; the second promises 0x10 = 16 bytes and has 3. Its
  // literal is split because "abc" are hex digits and would join the escape. An empty body is a
  // valid message with default values, so it decodes and is refused for its id, without the
  // "undecodable" warning. The line break within a key comes back escaped, which keeps the answer
  // on one line.
  const Case cases[] = {
      {"JSON sent as form data, as curl -d does", R"({"entityId": "a"})",
       "application/x-www-form-urlencoded",
       std::string("400 the body looks like JSON, but the request has Content-Type "
                   "'application/x-www-form-urlencoded': ") + kNeedsJsonType, true},
      {"JSON without a Content-Type", "\n  {\"entityId\": \"a\"}", "",
       std::string("400 the body looks like JSON, but the request has no Content-Type: ") + kNeedsJsonType,
       true},
      {"unknown JSON key", R"({"entityId": "a", "colour": "red"})", "application/json",
       std::string("400 unknown key 'colour'") + kKeys, true},
      {"unknown nested JSON key", R"({"entityId": "a", "position": {"lat": 1}})", "application/json",
       std::string("400 unknown key 'position.lat'") + kKeys, true},
      {"a key with a line break", "{\"a\\nb\": 1}", "application/json",
       std::string("400 unknown key 'a\\nb'") + kKeys, true},
      {"unknown enum name", R"({"entityId": "a", "entityClass": "BOAT"})", "application/json",
       "400 field 'entity_class' takes a herald.v0.EntityClass name, not \"BOAT\"\n", true},
      {"a text for a number", R"({"entityId": "a", "position": {"latitudeDeg": "north"}})",
       "application/json", "400 field 'position.latitude_deg' takes a number, not \"north\"\n", true},
      {"a negative count", R"({"entityId": "a", "timestampMs": -1})", "application/json",
       "400 field 'timestamp_ms' takes a whole number, 0 or more, not -1\n", true},
      {"not JSON", "{", "application/json",
       "400 the body is not a herald.v0.Herald in protobuf JSON: Unexpected end of string. Expected "
       "an object key or }.\n", true},
      {"invalid UTF-8 id", std::string("\x0a\x02\xff\xfe", 4), "",
       "400 the body is not a binary herald.v0.Herald (the request has no Content-Type; a JSON report "
       "needs the header Content-Type: application/json)\n", true},
      {"truncated protobuf", std::string("\x0a\x10" "abc", 5), "application/x-protobuf",
       "400 the body is not a binary herald.v0.Herald (the request has Content-Type "
       "'application/x-protobuf'; a JSON report needs the header Content-Type: application/json)\n", true},
      {"empty body: empty id", "", "", "400 entity_id is empty\n", false},
      {"id over 128 bytes", R"({"entityId": ")" + std::string(129, 'x') + R"("})", "application/json",
       "400 entity_id is longer than 128 bytes\n", false},
      {"latitude off the globe", R"({"entityId": "a", "position": {"latitudeDeg": 91}})", "application/json",
       "400 latitude_deg 91 is outside -90 to 90\n", false},
  };
  for (const auto& c : cases) {
    // Each case counts its own warnings, and several texts share a beginning.
    log.clear();
    EXPECT_EQ(answer_to("/herald", c.body, c.content_type), c.answer) << c.name;
    if (c.logged) {
      // Cuts the status and space in front, 4 characters, and the line break at the end, 1 more:
      // "400 x\n" has 6 characters and leaves 1, the "x".
      const std::string text = c.answer.substr(4, c.answer.size() - 5);
      EXPECT_EQ(log.count(spdlog::level::warn, "undecodable " + std::to_string(c.body.size()) +
                                                   " byte Herald HTTP body: " + text),
                1U)
          << c.name << " | " << (log.lines().empty() ? "" : log.lines()[0].text);
    }
  }
  // Checked once for all cases: a refused report, decoded or not, must send nothing.
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(HeraldHttpServerTest, MavlinkWardIdsGetConflictOnBothRoutes) {
  // The dispatcher already knows this id, so a Herald report must not take it over. The mapped
  // document gives it as a number, which has to be turned into the same text before the
  // comparison.
  wards.add_ward("4012");
  EXPECT_EQ(post_text("/herald", R"({"entityId": "4012"})", "application/json"), "409 0");
  EXPECT_EQ(post_text("/herald/mapped/yard_tags", R"({"serial": 4012, "time": 1, "lat": 1, "lon": 2})"),
            "409 0");
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(HeraldHttpServerTest, MappedSourcesPostThroughTheirMapping) {
  // The mapped route parses JSON whatever the Content-Type says, and takes a latitude written as
  // text.
  EXPECT_EQ(post_text("/herald/mapped/yard_tags", R"({"serial": "t-9", "time": 5, "lat": "1.5", "lon": 2})",
                      "text/plain"),
            "200 0");
  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].envelope.ward_info().ward_id(), "t-9");
  // The document says nothing about the class; it comes from entity_class in the mapping.
  EXPECT_EQ(sent[0].envelope.ward_info().ward_class(), veltraxon::v1::WARD_CLASS_GROUND);
  EXPECT_DOUBLE_EQ(sent[1].envelope.ward_state().position().latitude_deg(), 1.5);

  struct Case {
    std::string path;
    std::string body;
    std::string answer;   // status, then the beginning of the text
    std::string warning;  // empty: no warning at all
  };
  // A well-formed but unknown source name is worth a warning, as its mapping may be missing. An
  // empty name, or one with a dot or a percent escape, gets a plain 404 and no warning. The number
  // 1e400 is valid JSON syntax but too large for a double, so the parser reports it as out of
  // range and the request is refused as undecodable, with its 48 bytes counted.
  const Case cases[] = {
      {"/herald/mapped/other", "{}", "404 ", "Herald mapped request for unknown source 'other'"},
      {"/herald/mapped/", "{}", "404 ", ""},
      {"/herald/mapped/yard.tags", "{}", "404 ", ""},
      {"/herald/mapped/yard%20tags", "{}", "404 ", ""},
      {"/herald/mapped/yard_tags", "not json", "400 the body is not JSON: [json.exception.parse_error.101]",
       "Herald mapped source 'yard_tags': undecodable 8 byte JSON body ("},
      {"/herald/mapped/yard_tags", R"({"serial": 1, "time": 1e400, "lat": 1, "lon": 1})",
       "400 the body is not JSON: [json.exception.out_of_range.406]",
       "undecodable 48 byte JSON body ([json.exception.out_of_range.406]"},
      {"/herald/mapped/yard_tags", R"({"serial": 1, "lat": 1, "lon": 1})",
       "400 payload missing numeric timestamp at path 'time'\n",
       "payload missing numeric timestamp at path 'time'"},
      {"/herald/mapped/yard_tags", R"({"serial": 1, "time": 1, "lat": 1, "lon": 200})",
       "400 longitude_deg 200 at path 'lon' is outside -180 to 180\n",
       "longitude_deg 200 at path 'lon' is outside -180 to 180"},
      {"/herald/mapped/yard_tags", R"({"serial": "", "time": 1, "lat": 1, "lon": 1})",
       "400 entity_id is empty\n", "empty entity_id"},
  };
  for (const auto& c : cases) {
    log.clear();
    const std::string answer = answer_to(c.path, c.body);
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.path << " " << c.body << ": " << answer;
    // The 404 answers are exempt, since only their status is fixed here.
    EXPECT_TRUE(answer.ends_with("\n") || answer.starts_with("404")) << answer;
    if (c.warning.empty()) {
      // Without a text, count takes in every warning, so the case proves that none was logged.
      EXPECT_EQ(log.count(spdlog::level::warn), 0U) << c.path;
    } else {
      EXPECT_EQ(log.count(spdlog::level::warn, c.warning), 1U)
          << c.warning << " | " << (log.lines().empty() ? "" : log.lines()[0].text);
    }
  }
}

TEST_F(HeraldHttpServerTest, OtherRoutesAreNotFound) {
  // A GET on a path that exists for POST is answered 404 too, not 405.
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}' '" + base + "/herald'"), "404");
  // The route must match as a whole, not as a prefix.
  EXPECT_EQ(post_text("/heraldx", "{}"), "404 0");
  EXPECT_TRUE(transport.sent().empty());
}

TEST_F(HeraldHttpServerTest, EveryBodyIsCutOffAtTheLimitAndItsConnectionClosed) {
  // One byte over the limit, the smallest body that has to be refused.
  const std::string too_big(HeraldHttpServer::kMaxBodyBytes + 1, 'x');
  // Wraps data as one HTTP chunk: its size in hex, a line break, the data, a line break. 600,000
  // bytes begin with "927c0". The closing chunk of size 0 is never sent, so the refusal has to
  // come before the body ends.
  const auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // sent after the head; the server may stop taking it
    const char* status = "HTTP/1.1 413 Payload Too Large";
  };
  // The declared length is refused from the head alone, with no body sent. The first chunked case
  // spreads its bytes over several chunks, so the limit has to hold for their sum; the mapped one
  // exceeds it within a single chunk.
  const Case cases[] = {
      {"declared length", "POST /herald HTTP/1.1\r\nHost: h\r\nContent-Length: 3000000\r\n\r\n", ""},
      {"chunked", "POST /herald HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk(std::string(600'000, '{')) + chunk(std::string(600'000, '{')) + chunk(too_big)},
      {"chunked, mapped", "POST /herald/mapped/yard_tags HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk(too_big)},
      // Without a length its bytes would be the next request: refused before any is read.
      {"no length at all", "POST /herald HTTP/1.0\r\nContent-Type: application/json\r\n\r\n", too_big,
       "HTTP/1.1 411 Length Required"},
  };
  for (const auto& c : cases) {
    RawConnection connection(server->port());
    ASSERT_TRUE(connection.connected());
    connection.send(c.head);
    // Sending and reading must overlap: once the server stops reading, a send from the test's own
    // thread could block before the answer is read. The thread is declared after the connection
    // and so is joined before the socket is closed.
    std::jthread sender([&] { connection.send(c.body); });  // may block once the server stops reading
    const std::string response = connection.read_until_closed();
    EXPECT_EQ(status_line(response), c.status) << c.name;
    // The rest of the body is still under way, so the connection cannot carry another request, and
    // the client has to be told.
    EXPECT_NE(response.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(connection.closed()) << c.name;
  }
  EXPECT_TRUE(transport.sent().empty());

  // Form-encoded bodies have no smaller limit of their own: `curl -d @file` sends this type.
  const std::string padding(9 * 1024, ' ');
  EXPECT_EQ(post_text("/herald/mapped/yard_tags",
                      R"({"serial": "f-1", "time": 5, "lat": 1, "lon": 2})" + padding,
                      "application/x-www-form-urlencoded"),
            "200 0");
  // The largest body that is taken.
  std::string largest = R"({"entityId": "max"})";
  // Spaces after the object are valid JSON, so the body grows to exactly the limit, one byte less
  // than too_big, without changing its meaning.
  largest.resize(HeraldHttpServer::kMaxBodyBytes, ' ');
  EXPECT_EQ(post_text("/herald", largest, "application/json"), "200 0");
}

TEST_F(HeraldHttpServerTest, AFullWardTableAnswersServiceUnavailable) {
  // Fills the table by calling the manager directly, which is much quicker than one request per
  // ward.
  for (std::size_t i = 0; i < HeraldWardManager::kMaxHeraldWards; ++i) {
    herald::v0::Herald report;
    report.set_entity_id("w" + std::to_string(i));
    ASSERT_EQ(herald.ingest(report), IngestResult::Accepted);
  }
  EXPECT_EQ(post_text("/herald", R"({"entityId": "new"})", "application/json"), "503 0");
  // A ward already in the table needs no new place, so its reports go on being accepted.
  EXPECT_EQ(post_text("/herald", R"({"entityId": "w5"})", "application/json"), "200 0");
}

TEST_F(HeraldHttpServerTest, KeepAliveConnectionsServeManyRequests) {
  // Several requests over one connection: curl reuses it for URLs given together.
  const auto body = dir.write("k", R"({"entityId": "k"})");
  std::string command = "curl -s";
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    // curl forgets the options of one request at --next, so each request repeats them all.
    // num_connects counts the new connections made for a request: 1 for the first and 0 for those
    // that reuse it.
    command += std::string(i > 0 ? " --next" : "") +
               " -o /dev/null -w '%{http_code} %{num_connects}\\n' -H 'Content-Type: application/json'"
               " --data-binary @'" + body + "' '" + base + "/herald'";
    expected += i == 0 ? "200 1\n" : "200 0\n";
  }
  EXPECT_EQ(run(command), expected);
}

TEST_F(HeraldHttpServerTest, TricklingAndIdleConnectionsDoNotHoldUpAWellBehavedSender) {
  // One header byte now and then, as a slow or hostile peer sends it.
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  for (int i = 0; i < 64; ++i) {
    tricklers.push_back(std::make_unique<RawConnection>(server->port()));
    ASSERT_TRUE(tricklers.back()->connected());
    // The start of a method name. The thread below adds an "O" every 200 ms, so the request line
    // never ends while the connection never falls silent.
    tricklers.back()->send("P");
  }
  // These connect and send nothing, so they hold a connection without having begun a request.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server->port()));
  }
  std::atomic<bool> trickling{true};
  // Declared after the connections and the flag it uses, so that it is joined before they are
  // destroyed. A failed send is ignored, as the server may have closed some of them by then.
  std::jthread trickle([&] {
    while (trickling) {
      for (auto& connection : tricklers) connection->send("O");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(post_text("/herald", R"({"entityId": "patient"})", "application/json"), "200 0");
  // Serving the 80 other connections in turn, or waiting for one of them, would take longer than
  // this.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  // Without this the thread would never leave its loop, and joining it at the end of the test
  // would hang.
  trickling = false;
}

TEST(HeraldHttpServerLimits, ARequestHasADeadlineAndAnIdleConnectionIsClosed) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  // Both limits are short, so the test takes a fraction of a second per case. The three cases need
  // both: the first two run into the request deadline, the last into the idle limit.
  HttpConnectionLimits limits;
  limits.request_deadline = std::chrono::milliseconds(300);
  limits.keep_alive_idle = std::chrono::milliseconds(300);
  HeraldHttpServer server(herald, "127.0.0.1", 0, {}, limits);
  server.start();
  ASSERT_TRUE(wait_for([&] { return server.is_listening(); }));

  // Headers that never end, a body that never comes, and a connection that never asks.
  const std::string report = R"({"entityId": "late"})";
  // The body case declares 20 bytes and begins with one. At a further byte every 50 ms, about 7
  // have arrived after 300 ms, so the deadline passes well before the body is complete.
  const std::pair<const char*, std::string> cases[] = {
      {"headers", "POST /herald HTTP/1.1\r\nHost: h\r\nX-Slow: "},
      {"body", "POST /herald HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(report.size()) + "\r\n\r\n{"},
      {"idle", ""},
  };
  for (const auto& [name, sent] : cases) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.send(sent);
    std::atomic<bool> trickling{true};
    std::jthread trickle([&] {
      // Bytes keep arriving throughout, which shows that the deadline runs from the start of the
      // request and is not extended by activity. The idle case sends nothing at all, and the loop
      // ends once the server has closed the connection.
      while (trickling && !sent.empty() && connection.send(" ")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const std::string response = connection.read_until_closed();
    trickling = false;
    EXPECT_TRUE(connection.closed()) << name;
    // A connection that has asked nothing is closed without an answer, as there is no request to
    // reply to.
    const std::string expected = std::string(name) == "idle" ? "" : "HTTP/1.1 408 Request Timeout";
    EXPECT_EQ(status_line(response), expected) << name;
  }
  EXPECT_TRUE(transport.sent().empty());
}

// With room for two connections: a third takes the place of the one that has waited longest for a
// request, and when both are in the middle of one (not a slow one yet) it is told so.
TEST(HeraldHttpServerLimits, AFullListenerMakesRoomOrSaysItIsBusy) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  HttpConnectionLimits limits;
  // Far longer than the test runs, so no request counts as slow and a busy connection cannot be
  // made to give way.
  limits.slow_request = std::chrono::minutes(1);
  // The last argument is the number of connections the listener holds at once.
  HeraldHttpServer server(herald, "127.0.0.1", 0, {}, limits, 2);
  server.start();
  ASSERT_TRUE(wait_for([&] { return server.is_listening(); }));
  const std::string post = "POST /herald HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                           "Content-Length: 17\r\n\r\n{\"entityId\": \"k\"}";

  // Reads up to the blank line that ends the headers and leaves the connection open. This works
  // because these answers have no body.
  const auto answered = [](RawConnection& connection) {
    return status_line(connection.read_until_closed(std::chrono::seconds(10), "\r\n\r\n"));
  };
  RawConnection first(server.port());
  ASSERT_TRUE(first.send(post));
  ASSERT_EQ(answered(first), "HTTP/1.1 200 OK");
  RawConnection second(server.port());
  ASSERT_TRUE(second.send(post));
  ASSERT_EQ(answered(second), "HTTP/1.1 200 OK");
  // Both wait for their next request; which has waited longer depends on when the server took up
  // the wait after each answer, so either may make room.
  RawConnection third(server.port());
  ASSERT_TRUE(third.send(post));
  EXPECT_EQ(answered(third), "HTTP/1.1 200 OK");
  RawConnection* kept = nullptr;
  // Reads each of the two for 20 ms at a time, since a close is only noticed by reading. The one
  // that is not closed is kept for the second half.
  ASSERT_TRUE(wait_for([&] {
    for (RawConnection* connection : {&first, &second}) {
      connection->read_until_closed(std::chrono::milliseconds(20));
      if (connection->closed()) {
        kept = connection == &first ? &second : &first;
        return true;
      }
    }
    return false;
  }));
  EXPECT_FALSE(kept->closed());

  // Both open ones now in the middle of a request (their heads read, as the interim answer shows):
  // the next connection is refused.
  const std::string head = "POST /herald HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n";
  for (RawConnection* connection : {kept, &third}) {
    ASSERT_TRUE(connection->send(head));
    ASSERT_EQ(answered(*connection), "HTTP/1.1 100 Continue");
  }
  RawConnection refused(server.port());
  // The refused connection sends nothing: it is told as soon as it is accepted, not after a
  // request of its own.
  const std::string answer = refused.read_until_closed(std::chrono::seconds(3));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(answer.find("all 2 connections are busy with a request; try again"), std::string::npos);
  EXPECT_TRUE(refused.closed());
}

// Slow requests hold a full listener only until a request comes from another host: then the host
// holding the most connections gives up the one that has been busy longest, and a host holding
// fewer keeps its own, even one connected earlier.
TEST(HeraldHttpServerLimits, AFullListenerMakesRoomAtTheExpenseOfTheHostHoldingTheMost) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  HttpConnectionLimits limits;
  // Short enough to wait out, unlike in the test above, so here busy connections can be made to
  // give way.
  limits.slow_request = std::chrono::milliseconds(200);
  HeraldHttpServer server(herald, "127.0.0.1", 0, {}, limits, 4);
  server.start();
  ASSERT_TRUE(wait_for([&] { return server.is_listening(); }));
  const std::string head = "POST /herald HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                           "Content-Length: 17\r\nExpect: 100-continue\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (const char* from : {"127.8.0.3", "127.8.0.1", "127.8.0.1", "127.8.0.1"}) {
    slow.push_back(std::make_unique<RawConnection>(server.port(), from));
  }
  // The lone host's request is the one busy longest (each head read in turn, as the interim
  // answer shows). Once the last has been busy for slow_request, every one of them may go: a
  // connection of a host holding fewer goes only while none of the busiest host's may.
  for (const auto& connection : slow) {
    ASSERT_TRUE(connection->send(head));
    ASSERT_EQ(status_line(connection->read_until_closed(std::chrono::seconds(10), "\r\n\r\n")), "HTTP/1.1 100 Continue");
    // One of the 17 announced body bytes, so the request stays unfinished.
    ASSERT_TRUE(connection->send("{"));
  }
  std::this_thread::sleep_for(limits.slow_request);

  // Answered as soon as the flood's requests count as slow, not only once their deadline ends them.
  const std::string post = "POST /herald HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
                           "Content-Length: 17\r\n\r\n{\"entityId\": \"k\"}";
  std::string answer;
  // Each attempt opens a new connection from a third host and drops it at the end, so an attempt
  // that comes too early is repeated. The last status line is shown if none succeeds.
  ASSERT_TRUE(wait_for([&] {
    RawConnection legitimate(server.port(), "127.8.0.2");
    legitimate.send(post);
    answer = status_line(legitimate.read_until_closed(std::chrono::seconds(5), "\r\n\r\n"));
    return answer == "HTTP/1.1 200 OK";
  }, std::chrono::seconds(5))) << answer;
  // Which of the three went depends on the order their heads were read in.
  EXPECT_TRUE(wait_for([&] {
    std::size_t closed = 0;
    // Starts at 1 to leave out the lone host. The closed flag stays set, so repeated passes add up
    // to the number closed so far, which has to be exactly one.
    for (std::size_t i = 1; i < slow.size(); ++i) {
      slow[i]->read_until_closed(std::chrono::milliseconds(20));
      closed += slow[i]->closed() ? 1 : 0;
    }
    return closed == 1;
  }));
  // Gives a close time to show up; without a read, closed() would stay false whatever the server
  // had done.
  slow[0]->read_until_closed(std::chrono::milliseconds(100));
  EXPECT_FALSE(slow[0]->closed()) << "the host holding one keeps it";
}

TEST(HeraldHttpServerLimits, StopEndsEveryConnectionInFlight) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  HeraldHttpServer server(herald, "127.0.0.1", 0, {});
  server.start();
  ASSERT_TRUE(wait_for([&] { return server.is_listening(); }));
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 20; ++i) {
    connections.push_back(std::make_unique<RawConnection>(server.port()));
    // Half of the connections are in the middle of a head and half have sent nothing, so stop
    // meets both kinds of waiting.
    connections.back()->send(i % 2 == 0 ? "POST /herald HTTP/1.1\r\n" : "");
  }
  const auto begin = std::chrono::steady_clock::now();
  server.stop();
  // stop must end the connections itself and not wait for their deadlines or idle times.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  for (auto& connection : connections) {
    // A close by the server is seen only by reading, so each connection is read before it is
    // checked.
    connection->read_until_closed(std::chrono::seconds(2));
    EXPECT_TRUE(connection->closed());
  }
}

TEST(HeraldHttpServerStart, AnOccupiedPortIsLoggedAndTheRestGoesOn) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  HeraldHttpServer first(herald, "127.0.0.1", 0, {});
  first.start();
  ASSERT_TRUE(wait_for([&] { return first.is_listening(); }));

  LogCapture log;
  // Takes the port the first server holds, so its bind has to fail. The failure shows in the log,
  // and start does not throw.
  HeraldHttpServer second(herald, "127.0.0.1", first.port(), {});
  second.start();
  const std::string line = "Herald HTTP listener failed to bind 127.0.0.1:" + std::to_string(first.port());
  EXPECT_TRUE(wait_for([&] { return log.has(spdlog::level::err, line); }));
  second.start();  // no second thread, no second line
  second.stop();
  first.stop();
  EXPECT_FALSE(first.is_listening());
  // Counted after both servers have stopped, so a late second line would be seen too.
  EXPECT_EQ(log.count(spdlog::level::err, line), 1U);
}

// Bound first, served later: a request sent in between is answered once the listener serves.
TEST(HeraldHttpServerStart, ARequestBetweenBindAndStartIsAnsweredAfterTheStart) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  LogCapture log;
  HeraldHttpServer server(herald, "127.0.0.1", 0, {});
  server.bind();
  // Bound is not yet serving: the kernel already accepts connections into the queue, but nothing
  // reads them, and the server must not claim to be listening.
  EXPECT_FALSE(server.is_listening());
  EXPECT_FALSE(log.has(spdlog::level::info, "Herald HTTP listener listening"));
  RawConnection early(server.port());
  ASSERT_TRUE(early.connected());
  // Connection: close makes the server close after its answer, so the read below ends at once and
  // not at its time-out. The unknown path gives 404 without needing any mapping or report.
  ASSERT_TRUE(early.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
  server.start();
  EXPECT_EQ(status_line(early.read_until_closed()), "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(log.has(spdlog::level::info,
                      "Herald HTTP listener listening on 127.0.0.1:" + std::to_string(server.port())));
  server.stop();

  // Bound and never served: stop gives the port back.
  HeraldHttpServer bound_only(herald, "127.0.0.1", 0, {});
  bound_only.bind();
  const auto port = bound_only.port();
  bound_only.stop();
  // Binding the same port number proves that stop released it, though no thread was ever started.
  HeraldHttpServer successor(herald, "127.0.0.1", port, {});
  successor.start();
  EXPECT_TRUE(wait_for([&] { return successor.is_listening(); }));
  EXPECT_FALSE(log.has(spdlog::level::err, "failed to bind"));
}

TEST(HeraldHttpServerStart, StopRightAfterStartEndsTheListener) {
  FakeTransport transport;
  FakeWardDispatcher wards;
  HeraldWardManager herald{transport, wards};
  // Repeated because the outcome depends on timing: stop may come before the listener's thread has
  // begun to serve, or after.
  for (int i = 0; i < 20; ++i) {
    HeraldHttpServer server(herald, "127.0.0.1", 0, {});
    server.start();
    server.stop();
    EXPECT_FALSE(server.is_listening());
  }
}

// The request's deadline fires while the route is still looking at the head, so that its timer
// cancels nothing; the sender then waits for 100 Continue and sends no body. The body is not waited
// for without a deadline: the request ends 408 at once.
TEST(HttpListenerDeadline, HoldsWhenItFiresBetweenTheHeadAndTheBody) {
  HttpListenerLimits limits;
  limits.connection.request_deadline = std::chrono::milliseconds(300);
  HttpRoutes routes;
  // Sleeps 300 + 200 = 500 ms, so the deadline has passed by the time the head is accepted.
  // Returning nullopt lets the request go on. The limits are captured by reference and must
  // therefore outlive the listener.
  routes.check_head = [&](const HttpHead&, const std::string&) -> std::optional<HttpAnswer> {
    // A slow route: the connection's strand is busy when the deadline's timer fires.
    std::this_thread::sleep_for(limits.connection.request_deadline + std::chrono::milliseconds(200));
    return std::nullopt;
  };
  // Would answer 200 if the request were handed over without its body; the 408 below shows that it
  // was not.
  routes.handle = [](const HttpRequest&, const std::string&) { return HttpAnswer{200}; };
  HttpListener listener({"test listener", "test-http", "test sender", "test senders"}, routes, limits);
  ASSERT_TRUE(listener.bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.start());

  RawConnection connection(listener.bound_port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send("POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The five seconds leave ample room: had the server waited for the body with no deadline, the
  // read would time out and closed() would stay false.
  const std::string response = connection.read_until_closed(std::chrono::seconds(5));
  EXPECT_TRUE(connection.closed());
  const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  // The head was accepted, so the interim answer comes first. It has to be there before it is cut
  // off below to get at the final status line.
  ASSERT_TRUE(response.starts_with(kContinue)) << response;
  EXPECT_EQ(status_line(response.substr(kContinue.size())), "HTTP/1.1 408 Request Timeout");
}

}  // namespace
}  // namespace veltraxon::gateway
