/*
 * Reads, writes and removes one refresh token per project through the Secret Service API, using a
 * BusConnection. Each operation picks the login collection when the service lists it, or else the
 * default alias, and unlocks it. It then runs any prompt the service hands back by subscribing to
 * that prompt's signals and blocking until one arrives. Items are matched by the attributes
 * username=project and service=tessra. Secret bytes travel inside a "plain" TransferSession, which
 * is opened by the operation that needs it and closed when that operation returns.
 */
#include "cli/internal/keyring/secret_store.h"

#include <fmt/core.h>

#include <algorithm>
#include <vector>

namespace tessra::keyring {
namespace {

constexpr char kServiceName[] = "tessra";
const std::string kSecrets = "org.freedesktop.secrets";
const std::string kServicePath = "/org/freedesktop/secrets";
const std::string kLoginCollection = "/org/freedesktop/secrets/collection/login";
const std::string kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
const std::string kBusName = "org.freedesktop.DBus";
const std::string kBusPath = "/org/freedesktop/DBus";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kCollectionInterface[] = "org.freedesktop.Secret.Collection";
constexpr char kItemInterface[] = "org.freedesktop.Secret.Item";
constexpr char kSessionInterface[] = "org.freedesktop.Secret.Session";
constexpr char kPromptInterface[] = "org.freedesktop.Secret.Prompt";
// The prompt path the service returns when no prompt is needed.
constexpr char kNoPrompt[] = "/";

using ObjectPaths = std::vector<std::string>;

Result<void> Encode(int result) { return CheckBus(result, "encoding a call"); }
Result<void> Decode(int result) { return CheckBus(result, "decoding a reply"); }

// Reads an "ao" at the message's current position.
Result<ObjectPaths> ReadObjectPaths(const BusMessage& message) {
  const SdBusApi& api = message.api();
  TRY(Decode(api.sd_bus_message_enter_container(message.get(), 'a', "o")));
  ObjectPaths paths;
  while (true) {
    const char* path = nullptr;
    // read_basic returns 0 once the array is exhausted. A positive result means a path was read,
    // and a negative one has already failed in Decode.
    int r = api.sd_bus_message_read_basic(message.get(), 'o', &path);
    TRY(Decode(r));
    if (r == 0) break;
    paths.emplace_back(path);
  }
  TRY(Decode(api.sd_bus_message_exit_container(message.get())));
  return paths;
}

Result<std::string> ReadObjectPath(const BusMessage& message) {
  const char* path = nullptr;
  // The path points into the message, so it is copied into a string while the message is still
  // held.
  TRY(Decode(message.api().sd_bus_message_read_basic(message.get(), 'o', &path)));
  return std::string(path);
}

// Reads a variant; an array of object paths inside it is returned, anything else gives none.
Result<ObjectPaths> ReadPathsInVariant(const BusMessage& message) {
  const SdBusApi& api = message.api();
  char type = 0;
  const char* contents = nullptr;
  TRY(Decode(api.sd_bus_message_peek_type(message.get(), &type, &contents)));
  // A value that is not a variant holding "ao" gives an empty list and is left unread, so a
  // Completed signal whose result has another type simply yields no paths.
  if (type != 'v' || contents == nullptr || std::string_view(contents) != "ao") return ObjectPaths{};
  TRY(Decode(api.sd_bus_message_enter_container(message.get(), 'v', "ao")));
  TRY_ASSIGN(ObjectPaths paths, ReadObjectPaths(message));
  TRY(Decode(api.sd_bus_message_exit_container(message.get())));
  return paths;
}

// D-Bus strings end at a NUL byte; a name holding one must not silently become a shorter one.
Result<std::string> BusString(std::string_view text) {
  // For example, "a\0b" is refused instead of reaching the bus as "a".
  if (text.find('\0') != std::string_view::npos) {
    return Fail("dbus: encoding a call: text contains a NUL byte");
  }
  return std::string(text);
}

Result<void> AppendAttributes(const BusMessage& call, std::string_view project) {
  TRY_ASSIGN(std::string username, BusString(project));
  // Two dictionary entries, username=project and service=tessra. CreateItem writes this same pair
  // and SearchItems looks for it, so the two must stay identical.
  return Encode(call.api().sd_bus_message_append(call.get(), "a{ss}", 2, "username",
                                                 username.c_str(), "service", kServiceName));
}

struct PromptOutcome {
  // The default outcome, not dismissed and with no paths, is also returned when there was no
  // prompt or the signal was not Completed.
  bool dismissed = false;
  ObjectPaths result;  // the object paths of the result, when it holds any
};

Result<void> CallMatchRule(BusConnection& bus, const char* member, const std::string& rule) {
  TRY_ASSIGN(BusMessage call, bus.NewMethodCall(kBusName, kBusPath, "org.freedesktop.DBus", member));
  TRY(Encode(bus.api().sd_bus_message_append_basic(call.get(), 's', rule.c_str())));
  // AddMatch and RemoveMatch have no reply body, so an empty reply signature is required.
  TRY(bus.Call(call, ""));
  return {};
}

Result<PromptOutcome> WaitForPrompt(BusConnection& bus, const std::string& prompt) {
  TRY_ASSIGN(BusMessage call, bus.NewMethodCall(kSecrets, prompt, kPromptInterface, "Prompt"));
  // The string argument of Prompt is sent empty.
  TRY(Encode(bus.api().sd_bus_message_append_basic(call.get(), 's', "")));
  TRY(bus.Call(call, ""));
  TRY_ASSIGN(BusMessage signal, bus.WaitForSignal());
  const char* member = bus.api().sd_bus_message_get_member(signal.get());
  // Completed carries a boolean and a variant; any other member of the watched interface ends the
  // wait with the default outcome.
  if (member == nullptr || std::string_view(member) != "Completed") return PromptOutcome{};
  PromptOutcome outcome;
  int dismissed = 0;
  TRY(Decode(bus.api().sd_bus_message_read_basic(signal.get(), 'b', &dismissed)));
  outcome.dismissed = dismissed != 0;
  TRY_ASSIGN(outcome.result, ReadPathsInVariant(signal));
  return outcome;
}

// Lets the Secret Service ask the user (an unlock dialog, a confirmation) and waits, however
// long it takes, for the answer.
Result<PromptOutcome> RunPrompt(BusConnection& bus, const std::string& prompt) {
  // The match rule and WatchSignal must both be in place before Prompt is called. Signals that
  // arrived earlier are not kept, so a Completed sent before this point would leave WaitForSignal
  // blocked forever.
  if (prompt == kNoPrompt) return PromptOutcome{};
  std::string rule = fmt::format("type='signal',path='{}',interface='{}'", prompt, kPromptInterface);
  TRY(CallMatchRule(bus, "AddMatch", rule));
  bus.WatchSignal(prompt, kPromptInterface);
  // RemoveMatch runs whether or not the wait succeeded, and the outcome is returned unchanged.
  Result<PromptOutcome> outcome = WaitForPrompt(bus, prompt);
  // A rule left behind only costs the bus a little until we disconnect; the outcome stands.
  IgnoreError(CallMatchRule(bus, "RemoveMatch", rule));
  return outcome;
}

// Any failure while reading Service.Collections falls back to the default alias, so choosing a
// collection never fails on its own.
std::string ChooseCollection(BusConnection& bus) {
  auto collections = [&]() -> Result<ObjectPaths> {
    TRY_ASSIGN(BusMessage call, bus.NewMethodCall(kSecrets, kServicePath,
                                                  "org.freedesktop.DBus.Properties", "Get"));
    TRY(Encode(bus.api().sd_bus_message_append(call.get(), "ss", kServiceInterface, "Collections")));
    TRY_ASSIGN(BusMessage reply, bus.Call(call, "v"));
    return ReadPathsInVariant(reply);
  }();
  if (collections && std::ranges::find(*collections, kLoginCollection) != collections->end()) {
    return kLoginCollection;
  }
  return kDefaultCollection;
}

// Unlock replies with the objects already unlocked and a prompt, and objects unlocked through the
// prompt are added to that list. Success needs exactly one object: the requested path itself or,
// for the default alias, whatever collection stands behind it. A dismissed prompt leaves the list
// empty, and the call fails.
Result<void> Unlock(BusConnection& bus, const std::string& path) {
  TRY_ASSIGN(BusMessage call, bus.NewMethodCall(kSecrets, kServicePath, kServiceInterface, "Unlock"));
  TRY(Encode(bus.api().sd_bus_message_append(call.get(), "ao", 1, path.c_str())));
  TRY_ASSIGN(BusMessage reply, bus.Call(call, "aoo"));
  TRY_ASSIGN(ObjectPaths unlocked, ReadObjectPaths(reply));
  TRY_ASSIGN(std::string prompt, ReadObjectPath(reply));
  TRY_ASSIGN(PromptOutcome outcome, RunPrompt(bus, prompt));
  unlocked.insert(unlocked.end(), outcome.result.begin(), outcome.result.end());
  // Unlocking the default alias answers with the collection behind it.
  if (unlocked.size() == 1 && (path == kDefaultCollection || unlocked[0] == path)) return {};
  return Fail(fmt::format("failed to unlock correct collection '{}'", path));
}

// A "plain" transfer session, closed when the operation that opened it ends.
class TransferSession {
 public:
  // OpenSession is asked for the "plain" algorithm with an empty string input. The output variant
  // of the reply is skipped, and only the session path is kept.
  static Result<TransferSession> Open(BusConnection& bus) {
    TRY_ASSIGN(BusMessage call,
               bus.NewMethodCall(kSecrets, kServicePath, kServiceInterface, "OpenSession"));
    TRY(Encode(bus.api().sd_bus_message_append(call.get(), "sv", "plain", "s", "")));
    TRY_ASSIGN(BusMessage reply, bus.Call(call, "vo"));
    TRY(Decode(bus.api().sd_bus_message_skip(reply.get(), "v")));
    TRY_ASSIGN(std::string path, ReadObjectPath(reply));
    return TransferSession(bus, std::move(path));
  }
  // The moved-from session gets an empty path, so only one destructor sends Close.
  TransferSession(TransferSession&& other) noexcept
      : bus_(other.bus_), path_(std::exchange(other.path_, "")) {}
  // Holds a reference to the connection, so a session must not outlive the BusConnection it was
  // opened on.
  ~TransferSession() {
    if (path_.empty()) return;
    if (auto call = bus_.NewMethodCall(kSecrets, path_, kSessionInterface, "Close")) {
      // The service closes a session anyway when we disconnect.
      IgnoreError(bus_.Call(*call, ""));
    }
  }
  const std::string& path() const { return path_; }

 private:
  TransferSession(BusConnection& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
  BusConnection& bus_;
  std::string path_;
};

// Choosing and unlocking the collection happen before the search. When several items match, the
// first is used; when none match, the "secret not found" failure is returned.
Result<std::string> FindItem(BusConnection& bus, std::string_view project) {
  std::string collection = ChooseCollection(bus);
  TRY(Unlock(bus, collection));
  TRY_ASSIGN(BusMessage call,
             bus.NewMethodCall(kSecrets, collection, kCollectionInterface, "SearchItems"));
  TRY(AppendAttributes(call, project));
  TRY_ASSIGN(BusMessage reply, bus.Call(call, "ao"));
  TRY_ASSIGN(ObjectPaths items, ReadObjectPaths(reply));
  if (items.empty()) return Fail("secret not found in keyring");
  return items.front();
}

Result<void> AppendSecret(const BusMessage& call, const TransferSession& session,
                          std::string_view value) {
  const SdBusApi& api = call.api();
  // The Secret structure is laid out as the session path, empty parameters (the plain algorithm
  // has none), the value bytes and the content type.
  TRY(Encode(api.sd_bus_message_open_container(call.get(), 'r', "oayays")));
  TRY(Encode(api.sd_bus_message_append_basic(call.get(), 'o', session.path().c_str())));
  TRY(Encode(api.sd_bus_message_append_array(call.get(), 'y', "", 0)));
  TRY(Encode(api.sd_bus_message_append_array(call.get(), 'y', value.data(), value.size())));
  TRY(Encode(api.sd_bus_message_append_basic(call.get(), 's', "text/plain; charset=utf8")));
  return Encode(api.sd_bus_message_close_container(call.get()));
}

}  // namespace

Result<void> WriteRefreshToken(BusConnection& bus, std::string_view project,
                               std::string_view token) {
  // Opening the session first means that its destructor closes it on every later return path,
  // including failures.
  TRY_ASSIGN(TransferSession session, TransferSession::Open(bus));
  std::string collection = ChooseCollection(bus);
  TRY(Unlock(bus, collection));
  TRY_ASSIGN(BusMessage call,
             bus.NewMethodCall(kSecrets, collection, kCollectionInterface, "CreateItem"));
  const SdBusApi& api = bus.api();
  TRY_ASSIGN(std::string label,
             BusString(fmt::format("Password for '{}' on '{}'", project, kServiceName)));
  // The properties dictionary holds the Label entry, appended in one call, and the Attributes
  // entry. The Attributes entry is built container by container so that a{ss} can sit inside its
  // variant.
  TRY(Encode(api.sd_bus_message_open_container(call.get(), 'a', "{sv}")));
  TRY(Encode(api.sd_bus_message_append(call.get(), "{sv}", "org.freedesktop.Secret.Item.Label",
                                       "s", label.c_str())));
  TRY(Encode(api.sd_bus_message_open_container(call.get(), 'e', "sv")));
  TRY(Encode(api.sd_bus_message_append_basic(call.get(), 's',
                                             "org.freedesktop.Secret.Item.Attributes")));
  TRY(Encode(api.sd_bus_message_open_container(call.get(), 'v', "a{ss}")));
  TRY(AppendAttributes(call, project));
  // The variant, the dict entry and then the array are closed, in the reverse of the order they
  // were opened.
  TRY(Encode(api.sd_bus_message_close_container(call.get())));
  TRY(Encode(api.sd_bus_message_close_container(call.get())));
  TRY(Encode(api.sd_bus_message_close_container(call.get())));
  TRY(AppendSecret(call, session, token));
  // The final true is the replace flag, so an item with the same attributes is replaced instead of
  // added next to it.
  TRY(Encode(api.sd_bus_message_append(call.get(), "b", 1)));
  TRY_ASSIGN(BusMessage reply, bus.Call(call, "oo"));
  // The reply is the new item's path followed by a prompt path. Only the prompt is needed; "/"
  // means the item already exists.
  TRY(Decode(api.sd_bus_message_skip(reply.get(), "o")));
  TRY_ASSIGN(std::string prompt, ReadObjectPath(reply));
  TRY_ASSIGN(PromptOutcome outcome, RunPrompt(bus, prompt));
  // A dismissed prompt means that nothing was stored.
  if (outcome.dismissed) return Fail("prompt dismissed");
  return {};
}

Result<std::string> ReadRefreshToken(BusConnection& bus, std::string_view project) {
  // FindItem already unlocks the collection; the item is then unlocked on its own as well before
  // GetSecret.
  TRY_ASSIGN(std::string item, FindItem(bus, project));
  TRY_ASSIGN(TransferSession session, TransferSession::Open(bus));
  TRY(Unlock(bus, item));
  TRY_ASSIGN(BusMessage call, bus.NewMethodCall(kSecrets, item, kItemInterface, "GetSecret"));
  const SdBusApi& api = bus.api();
  TRY(Encode(api.sd_bus_message_append_basic(call.get(), 'o', session.path().c_str())));
  TRY_ASSIGN(BusMessage reply, bus.Call(call, "(oayays)"));
  TRY(Decode(api.sd_bus_message_enter_container(reply.get(), 'r', "oayays")));
  // The session path and the parameters are skipped, leaving the value bytes as the next field.
  TRY(Decode(api.sd_bus_message_skip(reply.get(), "oay")));
  const void* value = nullptr;
  size_t size = 0;
  TRY(Decode(api.sd_bus_message_read_array(reply.get(), 'y', &value, &size)));
  // With a zero-length value the returned pointer is not used, and an empty token comes back.
  if (size == 0) return std::string();
  return std::string(static_cast<const char*>(value), size);
}

Result<void> RemoveRefreshToken(BusConnection& bus, std::string_view project) {
  TRY_ASSIGN(std::string item, FindItem(bus, project));
  // Delete replies with only a prompt path, which runs through RunPrompt like the others.
  TRY_ASSIGN(BusMessage call, bus.NewMethodCall(kSecrets, item, kItemInterface, "Delete"));
  TRY_ASSIGN(BusMessage reply, bus.Call(call, "o"));
  TRY_ASSIGN(std::string prompt, ReadObjectPath(reply));
  TRY(RunPrompt(bus, prompt));
  return {};
}

}  // namespace tessra::keyring
