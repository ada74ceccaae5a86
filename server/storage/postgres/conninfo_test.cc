#include "server/storage/postgres/conninfo.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tessra::server::storage::postgres {
namespace {

std::map<std::string, std::string> Settings(const ConnectParams& params) {
  std::map<std::string, std::string> settings;
  for (std::size_t i = 0; i < params.keywords.size(); ++i) {
    EXPECT_TRUE(settings.emplace(params.keywords[i], params.values[i]).second)
        << params.keywords[i] << " is given twice";
  }
  return settings;
}

TEST(ConninfoTest, BothFormsAreReadAndCompletedWithOurDefaults) {
  struct Case {
    std::string conninfo;
    std::map<std::string, std::string> want;  // besides the defaults checked below
    std::string description;
  };
  const Case cases[] = {
      {"host=/run/pg port=5433 dbname=tessra password=hunter2",
       {{"host", "/run/pg"}, {"port", "5433"}, {"dbname", "tessra"}, {"password", "hunter2"}},
       "the PostgreSQL database tessra on /run/pg"},
      {"postgresql://app:hunter2@db1:5432,db2:5433/secrets?target_session_attrs=read-write",
       {{"host", "db1,db2"}, {"port", "5432,5433"}, {"user", "app"}, {"dbname", "secrets"},
        {"target_session_attrs", "read-write"}},
       "the PostgreSQL database secrets on db1,db2"},
      {"", {}, "the PostgreSQL database (default name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    Result<ConnectParams> params = ParseConninfo(c.conninfo);
    ASSERT_TRUE(params.has_value()) << params.error().message();
    std::map<std::string, std::string> settings = Settings(*params);
    for (const auto& [key, value] : c.want) EXPECT_EQ(settings[key], value) << key;
    EXPECT_EQ(settings["connect_timeout"], "5");
    EXPECT_EQ(settings["tcp_user_timeout"], "10000");
    EXPECT_EQ(settings["keepalives"], "1");
    EXPECT_EQ(settings["application_name"], "tessra-server");
    EXPECT_FALSE(settings["keepalives_idle"].empty());
    EXPECT_EQ(params->description, c.description);
  }
}

TEST(ConninfoTest, TheOperatorsSettingsWinOverTheDefaults) {
  Result<ConnectParams> params =
      ParseConninfo("dbname=x connect_timeout=2 application_name=node-a keepalives=0");
  ASSERT_TRUE(params.has_value());
  std::map<std::string, std::string> settings = Settings(*params);
  EXPECT_EQ(settings["connect_timeout"], "2");
  EXPECT_EQ(settings["application_name"], "node-a");
  EXPECT_EQ(settings["keepalives"], "0");
}

// An address libpq cannot read is refused without quoting it: it may hold a password.
TEST(ConninfoTest, MalformedAddressesAreRefusedWithoutQuotingThem) {
  const std::string malformed[] = {
      "host=db password hunter2",
      "host=db password='hunter2",
      "postgresql://app:hunter2@[::1/db",
      "postgresql://app:hunter2@db/x?hunter2=1",
      "host=db hunter2=x",
  };
  for (const std::string& conninfo : malformed) {
    SCOPED_TRACE(conninfo);
    Result<ConnectParams> params = ParseConninfo(conninfo);
    ASSERT_FALSE(params.has_value());
    EXPECT_EQ(params.error().message(),
              "the database address is neither a postgresql:// URL nor key=value connection "
              "settings that libpq can read");
  }
}

}  // namespace
}  // namespace tessra::server::storage::postgres
