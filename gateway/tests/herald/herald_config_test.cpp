// How both Herald listeners read the herald section of gateway.yaml and apply the bind rule, and how
// the HTTP listener scans its mapping directory.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_transport.h"
#include "fake_ward_dispatcher.h"
#include "herald/gt06_tcp_server.h"
#include "herald/herald_http_server.h"
#include "log_capture.h"
#include "support/temp_dir.h"

namespace veltraxon::gateway {
namespace {

using test_rig::FakeTransport;
using test_rig::FakeWardDispatcher;
using test_rig::LogCapture;
using test_support::TempDir;

// Runs one set of expectations against two server classes by hiding each behind an entry that
// holds its log name, its keys, its default port and a build function. A test writes YAML into the
// fixture's temporary directory, opens a LogCapture, calls build with that path and compares the
// returned host and port, the captured lines and sometimes the number of probe calls. The capture
// has to exist before the server is built, because the lines of interest are logged during
// construction from the file. The directory scan concerns the HTTP server alone, so that test
// calls its class directly.
struct Listener {
  const char* name;       // as in its log lines
  const char* host_key;
  const char* port_key;
  std::uint16_t default_port;
  // Builds the listener from the file; returns its host and port.
  std::function<std::pair<std::string, std::uint16_t>(const std::string&, HeraldWardManager&,
                                                      const ContainerProbe&)>
      build;
};

// The order matters: EachListenerReadsOnlyItsOwnKeys picks the HTTP entry as index 0 and the GT06
// entry as index 1.
const Listener kListeners[] = {
    {"Herald HTTP listener", "host", "http_port", 8766,
     [](const std::string& path, HeraldWardManager& herald, const ContainerProbe& probe) {
       const auto server = HeraldHttpServer::from_config(path, herald, probe);
       // The pair deduces value types, not references, since the server is destroyed when the
       // lambda returns.
       return std::pair{server->host(), server->port()};
     }},
    {"GT06 TCP listener", "gt06_host", "gt06_port", 5023,
     [](const std::string& path, HeraldWardManager& herald, const ContainerProbe& probe) {
       const auto server = Gt06TcpServer::from_config(path, herald, probe);
       return std::pair{server->host(), server->port()};
     }},
};

class HeraldListenerConfigTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeTransport transport;
  FakeWardDispatcher wards;
  // Members are initialised in declaration order, so transport and wards must stay above herald,
  // whose initialiser uses both.
  HeraldWardManager herald{transport, wards};
};

TEST_F(HeraldListenerConfigTest, SettingsAndTheBindRule) {
  struct Case {
    const char* name;
    std::string section;  // with {host} and {port} standing for the listener's keys
    bool in_container;
    std::string host;
    std::uint16_t port;  // 0: the listener's default
    // An empty string skips the log check; it does not assert that nothing was logged.
    std::string line;    // a line the listener must log, with {listener} and {path}
    // Pins when the probe is consulted: once if container_bind has to decide about a LAN host, and
    // not at all for loopback hosts, with allow_lan_bind on, or with neither flag set.
    int probe_calls;
  };
  const Case cases[] = {
      {"loopback names kept", "{host}: localhost\n  {port}: 9100", false, "localhost", 9100, "", 0},
      {"IPv6 loopback kept", "{host}: '::1'", false, "::1", 0, "", 0},
      {"LAN host forced to loopback", "{host}: 0.0.0.0\n  {port}: 9101", false, "127.0.0.1", 9101,
       "requests herald.{host}='0.0.0.0', but herald.allow_lan_bind is off; forcing 127.0.0.1", 0},
      {"LAN bind allowed", "{host}: 0.0.0.0\n  allow_lan_bind: true\n  container_bind: true", false,
       "0.0.0.0", 0, "SECURITY: {listener} is binding to 0.0.0.0:", 0},
      {"container bind outside a container", "{host}: 0.0.0.0\n  container_bind: yes", false,
       "127.0.0.1", 0,
       "gateway config '{path}' sets herald.container_bind: true, but this process is not running "
       "inside a container; ignoring and forcing 127.0.0.1 instead.",
       1},
      {"container bind inside a container", "{host}: 0.0.0.0\n  container_bind: true", true, "0.0.0.0",
       0, "{listener} is binding to 0.0.0.0:", 1},
      {"port above 65535", "{host}: localhost\n  {port}: 70000", false, "127.0.0.1", 0,
       "failed to parse gateway config '{path}': ", 0},
      {"negative port", "{port}: -1", false, "127.0.0.1", 0, "; {listener} binding to the safe default", 0},
      {"flag that is no boolean", "{host}: localhost\n  allow_lan_bind: maybe", false, "127.0.0.1", 0,
       "failed to parse gateway config", 0},
      {"hexadecimal port", "{port}: 0x2400", false, "127.0.0.1", 9216, "", 0},
      {"empty section", "", false, "127.0.0.1", 0, "", 0},
  };
  for (const auto& listener : kListeners) {
    for (const auto& c : cases) {
      const auto path = (dir.path() / "gateway.yaml").string();
      auto fill = [&](std::string text) {
        // Only the first entry spells out the pair type; the element type of the list is deduced
        // from it and the other braces convert to it.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{host}", listener.host_key},
                                         {"{port}", listener.port_key},
                                         {"{listener}", listener.name},
                                         {"{path}", path}}) {
          // The search restarts at the beginning after each replacement, so it ends only because
          // no value contains its own placeholder.
          for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
            text.replace(at, key.size(), value);
          }
        }
        return text;
      };
      // The two spaces after "herald:" indent the first line of the section. An empty section
      // leaves herald without a value, which must read like a section with no settings.
      dir.write("gateway.yaml", "transport: websocket\nherald:\n  " + fill(c.section) + "\n");
      int probe_calls = 0;
      const ContainerProbe probe = [&] {
        ++probe_calls;
        return c.in_container;
      };
      // A fresh capture per case keeps a line logged by an earlier case from satisfying this one.
      LogCapture log;
      const auto [host, port] = listener.build(path, herald, probe);
      const std::string where = std::string(listener.name) + ": " + c.name;
      EXPECT_EQ(host, c.host) << where;
      // With port 0 in the table, the IPv6 case expects 8766 from the HTTP listener and 5023 from
      // the GT06 listener.
      EXPECT_EQ(port, c.port == 0 ? listener.default_port : c.port) << where;
      EXPECT_EQ(probe_calls, c.probe_calls) << where;
      if (!c.line.empty()) {
        const std::string line = fill(c.line);
        // The table does not say which level a line has, so either warning or error is accepted.
        EXPECT_TRUE(log.has(spdlog::level::warn, line) || log.has(spdlog::level::err, line))
            << where << "\nwanted: " << line;
      }
    }
  }
}

TEST_F(HeraldListenerConfigTest, MissingOrBrokenFilesGiveTheDefaultsWithOneLineEach) {
  const std::string missing = (dir.path() / "nope.yaml").string();
  const std::string broken = dir.write("broken.yaml", "herald: [unclosed\n");
  // This is valid YAML, but herald is a number instead of a map; it must be treated like the
  // syntax error above.
  const std::string scalar = dir.write("scalar.yaml", "herald: 5\n");
  for (const auto& listener : kListeners) {
    const std::string defaults =
        std::string(listener.name) + " binding to the safe default 127.0.0.1:" + std::to_string(listener.default_port);
    {
      LogCapture log;
      const auto [host, port] = listener.build(missing, herald, {});
      EXPECT_EQ(host, "127.0.0.1");
      EXPECT_EQ(port, listener.default_port);
      // A file that does not exist is reported at info level, while an unreadable one below is an
      // error.
      EXPECT_EQ(log.count(spdlog::level::info, "gateway config '" + missing + "' not found; " + defaults), 1U);
    }
    for (const auto& path : {broken, scalar}) {
      LogCapture log;
      const auto [host, port] = listener.build(path, herald, {});
      EXPECT_EQ(host, "127.0.0.1");
      EXPECT_EQ(port, listener.default_port);
      // The message is checked as two fragments, which leaves the parser's own wording open.
      EXPECT_EQ(log.count(spdlog::level::err, "failed to parse gateway config '" + path + "': "), 1U) << path;
      EXPECT_EQ(log.count(spdlog::level::err, defaults), 1U) << path;
    }
  }
}

TEST_F(HeraldListenerConfigTest, EachListenerReadsOnlyItsOwnKeys) {
  // 70000 is out of range but belongs to the HTTP listener, so the GT06 listener must neither fail
  // on it nor log it.
  const auto path = dir.write("gateway.yaml", "herald:\n  http_port: 70000\n  gt06_port: 6000\n");
  LogCapture log;
  EXPECT_EQ(kListeners[1].build(path, herald, {}).second, 6000);
  EXPECT_EQ(log.count(spdlog::level::err), 0U);
  EXPECT_EQ(kListeners[0].build(path, herald, {}).second, 8766);
  // The same capture covers both builds, so the single error is the one added by the HTTP
  // listener.
  EXPECT_EQ(log.count(spdlog::level::err), 1U);
}

TEST_F(HeraldListenerConfigTest, TheMappingDirectoryIsScannedInNameOrder) {
  const std::string fields = "fields: {entity_id: a, timestamp_ms: b, latitude_deg: c, longitude_deg: d}\n";
  // b.yaml is written before a.yaml and shares its source name, so a win for a.yaml comes from
  // name order and not from the order of creation.
  dir.write("maps/b.yaml", "source_name: tags\nentity_class: ENTITY_CLASS_VTOL\n" + fields);
  dir.write("maps/a.yaml", "source_name: tags\nentity_class: ENTITY_CLASS_GROUND_VEHICLE\n" + fields);
  // None of the next three is loaded: the extension must be exactly .yaml in lower case, and a
  // bare ".yaml" does not count as having it.
  dir.write("maps/c.yml", "source_name: yml\n" + fields);
  dir.write("maps/d.YAML", "source_name: caps\n" + fields);
  dir.write("maps/.yaml", "source_name: hidden\n" + fields);
  dir.write("maps/e.yaml", "source_name: broken\n");
  dir.write("maps/f.yaml", "source_name: has space\n" + fields);
  // The scan does not descend into subdirectories.
  dir.write("maps/sub/g.yaml", "source_name: nested\n" + fields);
  const auto maps = (dir.path() / "maps").string();
  const auto path = dir.write("gateway.yaml", "herald:\n  mapping_config_dir: " + maps + "\n");

  LogCapture log;
  const auto server = HeraldHttpServer::from_config(path, herald, {});
  const auto& table = server->mappings();
  // The two entries are "tags", shared by a.yaml and b.yaml, and "has space", which is kept
  // although a warning says it can never be used.
  ASSERT_EQ(table.size(), 2U);
  EXPECT_EQ(table.at("tags").entity_class, herald::v0::ENTITY_CLASS_GROUND_VEHICLE);  // a.yaml wins
  EXPECT_TRUE(table.contains("has space"));
  EXPECT_TRUE(log.has(spdlog::level::info, "loaded Herald mapping 'tags' from '" + maps + "/a.yaml'"));
  // b.yaml also gets its "loaded" line, even though the entry from a.yaml is the one that stays.
  EXPECT_TRUE(log.has(spdlog::level::info, "loaded Herald mapping 'tags' from '" + maps + "/b.yaml'"));
  EXPECT_TRUE(log.has(spdlog::level::err, "Herald mapping config '" + maps + "/e.yaml' (source 'broken') has no fields map"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Herald mapping 'has space' from '" + maps + "/f.yaml' can never be used"));
  for (const char* absent : {"yml", "caps", "hidden", "nested"}) {
    EXPECT_FALSE(log.has(spdlog::level::info, std::string("loaded Herald mapping '") + absent)) << absent;
  }

  // A missing directory: one info line and no mapped sources.
  const auto missing = dir.write("gateway2.yaml", "herald:\n  mapping_config_dir: " + maps + "/none\n");
  // Drops the lines of the first scan so that the count below covers the second server only.
  log.clear();
  EXPECT_TRUE(HeraldHttpServer::from_config(missing, herald, {})->mappings().empty());
  EXPECT_EQ(log.count(spdlog::level::info, "Herald mapping config directory '" + maps +
                                               "/none' not found; no mapped sources loaded"),
            1U);
}

}  // namespace
}  // namespace veltraxon::gateway
