/*
 * Turns the admin API's decoded records into what the operator commands print: aligned tables for
 * lists and status, and one sentence for each deletion or revocation. Every string the server
 * wrote passes through EscapeControls or Quote before printing. Times the server left empty show
 * as "unknown" or "never".
 */
#include "server/cmd/operator_output.h"

#include <vector>

#include <fmt/core.h>

#include "server/cmd/text_table.h"
#include "shared/quote.h"

namespace tessra::server::cmd {
namespace {

using shared::EscapeControls;
using shared::Quote;

// A time as the server wrote it, or `otherwise` when it wrote none.
std::string Time(std::string_view rfc3339, std::string_view otherwise) {
  // An empty time means the server wrote none, so the caller's word such as "never" is shown
  // instead.
  return rfc3339.empty() ? std::string(otherwise) : EscapeControls(rfc3339);
}

// Count(1, "secret") gives "1 secret", and Count(0, "device") gives "0 devices".
std::string Count(std::int64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// "a", "a and b", "a, b and c".
std::string Listing(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    // For three items the separators are ", " before the second and " and " before the last,
    // giving "a, b and c".
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// `none` stands in for an empty list. Otherwise the ids are escaped and joined with commas.
std::string Ids(const std::vector<std::string>& ids, std::string_view none) {
  if (ids.empty()) return std::string(none);
  std::string text;
  for (const std::string& id : ids) {
    if (!text.empty()) text += ", ";
    text += EscapeControls(id);
  }
  return text;
}

}  // namespace

// Project names are quoted, while counts print as plain numbers.
std::string ProjectsTable(const wire::ProjectList& list) {
  std::vector<std::vector<std::string>> rows;
  for (const wire::ProjectInfo& p : list.projects) {
    rows.push_back({Quote(p.name), Time(p.created, "unknown"), std::to_string(p.secrets),
                    std::to_string(p.devices), std::to_string(p.setupKeys)});
  }
  return FormatTable({"NAME", "CREATED", "SECRETS", "DEVICES", "SETUP KEYS"}, rows);
}

std::string DevicesTable(const wire::DeviceList& list) {
  std::vector<std::vector<std::string>> rows;
  for (const wire::DeviceInfo& d : list.devices) {
    // An empty setup-key id shows as "unknown".
    rows.push_back({EscapeControls(d.id), EscapeControls(d.role), Quote(d.name),
                    Time(d.created, "unknown"), Time(d.lastUsed, "never"),
                    d.setupKey.empty() ? "unknown" : EscapeControls(d.setupKey)});
  }
  return FormatTable({"ID", "ROLE", "NAME", "CREATED", "LAST USED", "SETUP KEY"}, rows);
}

std::string SetupKeysTable(const wire::SetupKeyList& list) {
  std::vector<std::vector<std::string>> rows;
  for (const wire::SetupKeyInfo& k : list.setupKeys) {
    rows.push_back({EscapeControls(k.id), EscapeControls(k.role), Time(k.created, "unknown"),
                    Time(k.lastUsed, "never"), Ids(k.devices, "none")});
  }
  return FormatTable({"ID", "ROLE", "CREATED", "LAST USED", "DEVICES"}, rows);
}

// Status is a single-row table under eight headings.
std::string StatusTable(const wire::ServiceStatus& s) {
  return FormatTable({"VERSION", "STORAGE", "READY", "UPTIME", "PROJECTS", "SECRETS", "DEVICES",
                      "SETUP KEYS"},
                     {{EscapeControls(s.version), EscapeControls(s.storage), s.ready ? "yes" : "no",
                       FormatUptime(s.uptimeSeconds), std::to_string(s.projects),
                       std::to_string(s.secrets), std::to_string(s.devices),
                       std::to_string(s.setupKeys)}});
}

// With 1 secret, 2 devices and 0 setup keys this reads "deleted project "x" with 1 secret, 2
// devices and 0 setup keys: …".
std::string DeletedProjectSentence(const wire::DeletedProject& deleted) {
  return fmt::format("deleted project {} with {}: nothing of it can be read again\n",
                     Quote(deleted.project),
                     Listing({Count(deleted.secrets, "secret"), Count(deleted.devices, "device"),
                              Count(deleted.setupKeys, "setup key")}));
}

std::string RevokedDeviceSentence(const wire::RevokedDevice& revoked) {
  return fmt::format("revoked device {} of project {}: its tokens fail from its next request\n",
                     EscapeControls(revoked.device), Quote(revoked.project));
}

// Four wordings: without --with-devices, then with it when no device was left, when one device was
// revoked, and when several were.
std::string RevokedKeySentence(const wire::RevokedKey& revoked, bool withDevices) {
  const std::string key = fmt::format("revoked setup key {} of project {}",
                                      EscapeControls(revoked.setupKey), Quote(revoked.project));
  if (!withDevices) {
    return key + ": it enrolls no more devices; those it enrolled stay until revoked with "
                 "revoke-device\n";
  }
  if (revoked.devices.empty()) {
    return key + ": it enrolls no more devices, and none that it enrolled was left\n";
  }
  if (revoked.devices.size() == 1) {
    return fmt::format("{} and the device it enrolled ({}): its tokens fail from its next "
                       "request\n",
                       key, Ids(revoked.devices, ""));
  }
  return fmt::format("{} and the {} devices it enrolled ({}): their tokens fail from their "
                     "next request\n",
                     key, revoked.devices.size(), Ids(revoked.devices, ""));
}

// Shows at most two units, starting from the largest one that is not zero. 90061 gives "1d1h",
// 3600 gives "1h", 61 gives "1m1s", and 0 reaches the seconds unit and gives "0s".
std::string FormatUptime(std::int64_t seconds) {
  struct Unit {
    std::int64_t seconds;
    char letter;
  };
  constexpr Unit kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  std::string text;
  int shown = 0;
  for (const Unit& unit : kUnits) {
    const std::int64_t n = seconds / unit.seconds;
    seconds %= unit.seconds;
    // From the largest unit that is not zero, two units, the second only when not zero.
    if (shown == 0 && n == 0 && unit.seconds != 1) continue;
    // The first unit shown always prints, while the second prints only when it is not zero. Either
    // way it counts toward the limit of two.
    if (shown == 0 || n != 0) text += fmt::format("{}{}", n, unit.letter);
    if (++shown == 2) break;
  }
  return text;
}

wire::RevokeKeyRequest RevokeKeyRequestFor(std::string_view argument, bool withDevices) {
  wire::RevokeKeyRequest request{.withDevices = withDevices};
  (argument.starts_with("sk_") ? request.key : request.id) = std::string(argument);
  return request;
}

}  // namespace tessra::server::cmd
