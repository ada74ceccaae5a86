// What serve and init refuse at start: data they cannot use and root key files that are not
// right. Each refusal is a clear message on standard error, a non-zero exit and nothing on
// standard output, and it leaves the database and the key exactly as they were.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/tessra_server.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

namespace fs = std::filesystem;

std::string Fingerprint(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>{}(bytes));
}

// Every file under `dir` with its size and a hash of its bytes (the lock file and the audit log
// aside: taking the lock changes no data, and a refusal is logged).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  if (!fs::is_directory(dir, error)) {
    if (fs::exists(dir, error)) files[dir] = Fingerprint(ReadFile(dir));
    return files;
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename() == "lock" || entry.path().filename() == "audit.log") continue;
    files[entry.path().string()] =
        entry.is_regular_file() ? Fingerprint(ReadFile(entry.path())) : "<folder>";
  }
  return files;
}

void Sql(const std::string& file, const char* statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  int rc = sqlite3_exec(db, statements, nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

class StartupRefusalsTest : public ::testing::Test {
 protected:
  // A data folder made by init, with its key beside it.
  void Init() {
    Outcome o = RunServer({"init", "--data", data_, "--root-key-file", key_});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  Outcome Serve(const std::string& keyFile) {
    return RunServer({"serve", "--data", data_, "--root-key-file", keyFile, "--listen",
                      "127.0.0.1:0", "--audit-log", dir_.path() + "/audit.log"});
  }

  TempDir dir_;
  const std::string data_ = dir_.path() + "/data";
  const std::string key_ = dir_.path() + "/root.key";
  const std::string db_ = data_ + "/tessra.db";
};

TEST_F(StartupRefusalsTest, DataThatCannotBeServedIsRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data, const std::string& db)> prepare;
    const char* says;
  };
  const Case cases[] = {
      {"a file that is not SQLite",
       [](const std::string&, const std::string& db) {
         WriteFile(db, "name,value\nthese are not the bytes of a database\n");
       },
       "tessra.db"},
      {"an SQLite file of another program",
       [](const std::string&, const std::string& db) {
         fs::remove(db);
         Sql(db, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine');");
       },
       "not a tessra-server database"},
      {"a damaged database",
       [](const std::string&, const std::string& db) {
         std::string bytes = ReadFile(db);
         ASSERT_GT(bytes.size(), 4096u);
         // The schema page is garbled past the 100-byte file header.
         for (size_t i = 100; i < 4096; ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
         WriteFile(db, bytes);
       },
       "damaged"},
      {"a database of a newer version",
       [](const std::string&, const std::string& db) {
         Sql(db, "INSERT INTO schema_steps (number, applied) VALUES (9999, 0);");
       },
       "newer"},
      {"a data folder that is a file",
       [](const std::string& data, const std::string&) {
         fs::remove_all(data);
         WriteFile(data, "not a folder\n");
       },
       "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove(key_);
    Init();
    c.prepare(data_, db_);
    const auto before = Snapshot(data_);
    const std::string key = ReadFile(key_);

    Outcome o = Serve(key_);
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(Snapshot(data_), before);
    EXPECT_EQ(ReadFile(key_), key);
  }
}

TEST_F(StartupRefusalsTest, RootKeyFilesThatAreNotRightAreRefused) {
  Init();
  const std::string goodKey = ReadFile(key_);
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> bytes;  // nullopt: the file is absent
    const char* says;
  };
  const std::string other = dir_.path() + "/other.key";
  const Case cases[] = {
      {"missing", other, std::nullopt, "does not exist"},
      {"empty", other, "", "exactly 32 bytes, but it holds 0"},
      {"short", other, std::string(31, 'k'), "exactly 32 bytes, but it holds 31"},
      {"long", other, goodKey + "\n", "exactly 32 bytes, but it holds more"},
      {"another key", other, std::string(32, 'k'), "root key"},
      {"inside the data folder", data_ + "/root.key", goodKey, "inside the data folder"},
  };
  const auto before = Snapshot(data_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(c.file);
    if (c.bytes) WriteFile(c.file, *c.bytes);
    const auto data = Snapshot(data_);

    Outcome o = Serve(c.file);
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(Snapshot(data_), data);
    // A missing key is never made anew.
    EXPECT_EQ(fs::exists(c.file), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(ReadFile(c.file), *c.bytes);
    }
    fs::remove(c.file);
  }
  EXPECT_EQ(Snapshot(data_), before);
  EXPECT_EQ(ReadFile(key_), goodKey);
}

TEST_F(StartupRefusalsTest, AMissingKeyIsNotMadeForAnEmptyDataFolderEither) {
  Outcome o = Serve(key_);
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("does not exist"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(key_));
  EXPECT_FALSE(fs::exists(db_));
}

TEST_F(StartupRefusalsTest, InitMakesNeitherWhenTheKeyOrTheDatabaseExists) {
  Init();
  const std::string key = ReadFile(key_);
  const auto data = Snapshot(data_);

  // The key exists, the database does not: no database is made and the key stays.
  const std::string freshData = dir_.path() + "/fresh";
  Outcome o = RunServer({"init", "--data", freshData, "--root-key-file", key_});
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("never replaced"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(freshData));
  EXPECT_EQ(ReadFile(key_), key);

  // The database exists, the key does not: no key is made and the database stays.
  const std::string newKey = dir_.path() + "/new.key";
  o = RunServer({"init", "--data", data_, "--root-key-file", newKey});
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("holds a database already"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(newKey));
  EXPECT_EQ(Snapshot(data_), data);
}

}  // namespace
}  // namespace tessra::test_support
