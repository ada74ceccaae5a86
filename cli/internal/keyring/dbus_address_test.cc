/*
 * Table tests for ParseBusAddress and EscapeBusAddressValue. Each address is mapped to the list of
 * its entries as rendered by Show. The escape tests end with a round trip through the parser.
 */
#include "cli/internal/keyring/dbus_address.h"

#include <gtest/gtest.h>

namespace tessra::keyring {
namespace {

// One entry, shown as "kind|path|host|port|family|noncefile" or as its error text.
std::string Show(const Result<BusEndpoint>& entry) {
  // A failed entry is shown as its error text alone. A parsed one is shown as its six fields
  // joined by '|', so empty fields appear as adjacent pipes.
  if (!entry) return entry.error().message();
  // The array is indexed by the enum value and relies on BusTransport's declaration order; a new
  // transport needs its name added here.
  const char* kinds[] = {"unix", "abstract", "tcp", "nonce-tcp"};
  return std::string(kinds[static_cast<int>(entry->transport)]) + "|" + entry->path + "|" +
         entry->host + "|" + entry->port + "|" + entry->family + "|" + entry->nonce_file;
}

TEST(ParseBusAddressTest, Entries) {
  struct Case {
    std::string address;
    std::vector<std::string> want;
  };
  // In the second case, "%20", "%2c" and "%3D" decode to a space, a comma and '='. This shows that
  // upper-case hex digits are accepted and that the guid key is ignored.
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", {"unix|/run/user/1000/bus||||"}},
      {"unix:path=/tmp/a%20b%2c%3D,guid=0123", {"unix|/tmp/a b,=||||"}},
      {"unix:abstract=/tmp/dbus-XYZ", {"abstract|/tmp/dbus-XYZ||||"}},
      {"tcp:host=127.0.0.1,port=4711", {"tcp||127.0.0.1|4711||"}},
      {"tcp:port=1,family=ipv6", {"tcp||localhost|1|ipv6|"}},
      {"nonce-tcp:host=h,port=2,noncefile=/tmp/n", {"nonce-tcp||h|2||/tmp/n"}},
      // Every entry is parsed on its own; the caller tries them in order.
      {"foo;unix:path=/a;x:y",
       {"dbus: invalid bus address (no transport)", "unix|/a||||",
        "dbus: invalid bus address (invalid or unsupported transport)"}},
      {"", {"dbus: invalid bus address (no transport)"}},
      {"autolaunch:", {"dbus: invalid bus address (invalid or unsupported transport)"}},
      {"UNIX:path=/a", {"dbus: invalid bus address (invalid or unsupported transport)"}},
      {"unix:", {"dbus: invalid address (neither path nor abstract set)"}},
      {"unix:guid=1", {"dbus: invalid address (neither path nor abstract set)"}},
      {"unix:path=/a,abstract=b", {"dbus: invalid address (both path and abstract set)"}},
      {"unix:path=/a,path=/b", {"dbus: invalid bus address (duplicate key)"}},
      {"unix:path", {"dbus: invalid bus address (key=value pair expected)"}},
      {"unix:path=/a,", {"dbus: invalid bus address (key=value pair expected)"}},
      {"unix:=/a", {"dbus: invalid bus address (key=value pair expected)"}},
      {"unix:path=/a%2", {"dbus: invalid bus address (bad escape sequence)"}},
      {"unix:path=/a%zz", {"dbus: invalid bus address (bad escape sequence)"}},
      {"tcp:host=h", {"dbus: invalid address (missing or bad port)"}},
      {"tcp:host=h,port=65536", {"dbus: invalid address (missing or bad port)"}},
      {"tcp:host=h,port=12x", {"dbus: invalid address (missing or bad port)"}},
      {"tcp:host=h,port=1,family=ipx", {"dbus: invalid address (unknown family)"}},
      {"nonce-tcp:host=h,port=1", {"dbus: invalid address (noncefile not set)"}},
  };
  // Whole vectors are compared, so the number of entries and their order are both checked.
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& entry : ParseBusAddress(c.address)) got.push_back(Show(entry));
    EXPECT_EQ(got, c.want) << c.address;
  }
}

TEST(EscapeBusAddressValueTest, KeepsOnlyTheOptionallyEscapedBytes) {
  EXPECT_EQ(EscapeBusAddressValue("/run/user/1000/bus"), "/run/user/1000/bus");
  EXPECT_EQ(EscapeBusAddressValue("azAZ09-./_*\\"), "azAZ09-./_*\\");
  // '%' itself is escaped to "%25", so it survives parsing. Both UTF-8 bytes of the accented
  // letter are escaped on their own.
  EXPECT_EQ(EscapeBusAddressValue("/a b,c=d;e%\xc3\xa9"), "/a%20b%2cc%3dd%3be%25%c3%a9");
  // What is escaped parses back to the same bytes.
  auto parsed = ParseBusAddress("unix:path=" + EscapeBusAddressValue("/a b,c=d;e%\xc3\xa9"));
  // Escaped separators such as ';' and ',' do not split the address, so exactly one entry must
  // come back.
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_TRUE(parsed[0]);
  EXPECT_EQ(parsed[0]->path, "/a b,c=d;e%\xc3\xa9");
}

}  // namespace
}  // namespace tessra::keyring
