/*
 * Checks how SqliteConnection opens a file: one that fits the schema keeps its rows, an unusable
 * one is renamed and replaced by a fresh database, and a path that cannot be opened throws. The
 * tests pass schema to the constructor, prepare or spoil a file, open it, then compare rows, the
 * folder's files and captured log lines.
 */
#include "fleet/sqlite/sqlite_connection.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "support/temp_dir.h"

namespace veltraxon::gateway {
namespace {

using test_rig::LogCapture;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using spdlog::level::err;

// IF NOT EXISTS lets this run on a file that already has the tables, but it also passes over a
// things table with other columns, so a wrong schema has to be found by looking at the columns.
void schema(SqliteConnection& db) {
  db.exec("CREATE TABLE IF NOT EXISTS things (id TEXT PRIMARY KEY, label TEXT NOT NULL)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS parts (thing_id TEXT NOT NULL REFERENCES things(id) ON DELETE "
      "CASCADE, seq INTEGER NOT NULL, PRIMARY KEY (thing_id, seq))");
}

void insert_thing(SqliteConnection& db, const std::string& id) {
  auto insert = db.prepare("INSERT INTO things (id, label) VALUES (?1, 'x')");
  insert.bind_text(1, id);
  insert.run();
}

std::vector<std::string> thing_ids(SqliteConnection& db) {
  std::vector<std::string> ids;
  // Ids sort as text, so thing-10 comes before thing-2.
  auto query = db.prepare("SELECT id FROM things ORDER BY id");
  while (query.step()) ids.push_back(query.column_text(0));
  return ids;
}

// A database of the schema holding enough rows to span several pages.
void make_database(const std::string& path) {
  SqliteConnection db(path, schema);
  // Each id is 47 to 49 bytes and is stored again in the index of the TEXT primary key, which
  // takes the file well past the three pages of 4096 bytes that the cases below cut into.
  for (int i = 0; i < 400; ++i) insert_thing(db, "thing-" + std::to_string(i) + std::string(40, 'p'));
}

std::vector<std::string> kept_aside(const std::filesystem::path& folder, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    // What follows the prefix is not checked. The result is a bare file name, which callers join
    // to the folder.
    if (file.starts_with(name + ".unreadable-")) found.push_back(file);
  }
  return found;
}

TEST(SqliteConnection, ADatabaseOfTheSchemaKeepsItsRows) {
  TempDir dir;
  const std::string path = (dir / "store.db").string();
  make_database(path);
  LogCapture log;
  SqliteConnection db(path, schema);
  EXPECT_EQ(thing_ids(db).size(), 400U);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(kept_aside(dir.path(), "store.db").empty());

  // Extra tables of its own do not make a database unusable.
  db.exec("CREATE TABLE notes (text TEXT)");
  SqliteConnection again(path, schema);
  EXPECT_EQ(thing_ids(again).size(), 400U);
}

// Files the schema cannot be served from: each is moved aside whole with an error line naming it,
// and a fresh database of the schema takes its place.
TEST(SqliteConnection, AnUnusableFileIsKeptAsideAndReplaced) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"random bytes",
       [](const std::string& path) {
         std::string bytes(8192, '\0');
         // A fixed pattern, so each run sees the same file. It begins 13, 252, which is not the
         // text an SQLite file starts with.
         for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) & 0xff);
         write_text(path, bytes);
       },
       "file is not a database"},
      {"a damaged page",
       [](const std::string& path) {
         make_database(path);
         std::string bytes = read_text(path);
         // Overwrites bytes 8192 to 8791, the start of the third page at 4096 bytes a page. The
         // header in the first page stays intact.
         std::fill(bytes.begin() + 4096 * 2, bytes.begin() + 4096 * 2 + 600, '\xa5');
         write_text(path, bytes);
       },
       ""},
      {"truncated",
       [](const std::string& path) {
         make_database(path);
         // Leaves 12388 bytes: three whole pages and 100 bytes of a fourth.
         write_text(path, read_text(path).substr(0, 4096 * 3 + 100));
       },
       ""},
      {"another schema",
       [](const std::string& path) {
         SqliteConnection db(path);
         db.exec("CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT)");
         db.exec("CREATE TABLE parts (thing_id TEXT, seq INTEGER)");
       },
       "table things has no column label"},
      {"a table missing",
       [](const std::string& path) {
         // The schema could create parts here, yet the file is expected to be set aside, not
         // completed.
         SqliteConnection db(path);
         db.exec("CREATE TABLE things (id TEXT PRIMARY KEY, label TEXT NOT NULL)");
       },
       "no table parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = (dir / "store.db").string();
    c.spoil(path);
    // Taken before the open, which moves the file away, to compare with the copy kept aside.
    const std::string spoiled = read_text(path);
    LogCapture log;
    SqliteConnection db(path, schema);

    const auto aside = kept_aside(dir.path(), "store.db");
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(read_text(dir / aside.front()), spoiled);
    ASSERT_EQ(log.count(err), 1U);
    const std::string line = log.lines().front().text;
    EXPECT_TRUE(line.starts_with("database '" + path + "' is unusable (")) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("kept it aside as '" + (dir / aside.front()).string() + "' and started a fresh one"))
        << line;

    // The fresh one serves the schema, foreign keys and all.
    EXPECT_TRUE(thing_ids(db).empty());
    insert_thing(db, "t");
    // SQLite enforces REFERENCES only on connections with foreign keys switched on, so the throw
    // shows that the fresh one has them.
    auto orphan = db.prepare("INSERT INTO parts (thing_id, seq) VALUES ('none', 1)");
    EXPECT_THROW(orphan.run(), std::runtime_error);
  }
}

// With its folder missing there is no file to set aside, so the constructor has to throw.
TEST(SqliteConnection, AFileThatCannotBeOpenedIsAnErrorNotSetAside) {
  TempDir dir;
  const std::string path = (dir / "missing-folder" / "store.db").string();
  try {
    SqliteConnection db(path, schema);
    FAIL() << "opened a database in a folder that does not exist";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(std::string(error.what()).starts_with("failed to open '" + path + "': ")) << error.what();
  }
}

}  // namespace
}  // namespace veltraxon::gateway
