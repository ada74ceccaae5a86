#include "server/storage/postgres/conninfo.h"

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "server/storage/postgres/libpq_api.h"

namespace tessra::server::storage::postgres {
namespace {

struct Default {
  const char* keyword;
  const char* value;
};

// A dead peer is noticed within seconds rather than at the system's two-hour keepalive default;
// a connection attempt to a host that does not answer moves on to the next host after 5 s.
constexpr Default kDefaults[] = {
    {"connect_timeout", "5"},
    {"tcp_user_timeout", "10000"},
    {"keepalives", "1"},
    {"keepalives_idle", "10"},
    {"keepalives_interval", "3"},
    {"keepalives_count", "3"},
    {"application_name", "tessra-server"},
};

struct OptionsFree {
  const LibpqApi* pq;
  void operator()(PQconninfoOption* options) const { pq->PQconninfoFree(options); }
};

}  // namespace

Result<ConnectParams> ParseConninfo(std::string_view conninfo) {
  TRY_ASSIGN(const LibpqApi* pq, LibpqApi::Get());
  const std::string text(conninfo);
  char* message = nullptr;
  std::unique_ptr<PQconninfoOption, OptionsFree> options(
      pq->PQconninfoParse(text.c_str(), &message), OptionsFree{pq});
  // libpq's message may quote the text, password included.
  if (message != nullptr) pq->PQfreemem(message);
  if (!options) {
    return Fail(
        "the database address is neither a postgresql:// URL nor key=value connection settings "
        "that libpq can read");
  }

  ConnectParams params;
  std::string dbname, host;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    params.keywords.emplace_back(option->keyword);
    params.values.emplace_back(option->val);
    if (params.keywords.back() == "dbname") dbname = option->val;
    if (params.keywords.back() == "host") host = option->val;
  }
  for (const Default& setting : kDefaults) {
    if (std::ranges::find(params.keywords, setting.keyword) != params.keywords.end()) continue;
    params.keywords.emplace_back(setting.keyword);
    params.values.emplace_back(setting.value);
  }
  params.description = fmt::format("the PostgreSQL database {}{}{}",
                                   dbname.empty() ? "(default name)" : dbname,
                                   host.empty() ? "" : " on ", host);
  return params;
}

}  // namespace tessra::server::storage::postgres
