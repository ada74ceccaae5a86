// A small Secret Service for tests that a real keyring cannot stage: a service without a login
// collection, unlock prompts that complete or are dismissed, a refused unlock.
//
//   fake_secret_service LOG [--collections=P,P...] [--unlock=direct|prompt|dismiss|refuse|error]
//                           [--create-prompt=none|complete|dismiss]
//
// Every method call served is appended to LOG as "Member /object/path [argument]". Prints
// "ready" once it owns org.freedesktop.secrets.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Only the alias is given a meaning by Resolve, which maps it to kMain whatever --collections
// lists.
constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";
constexpr char kAlias[] = "/org/freedesktop/secrets/aliases/default";
constexpr char kMain[] = "/org/freedesktop/secrets/collection/main";

// Only the username and service attributes are kept; collection holds the resolved path, so an
// item written through the alias belongs to main.
struct Item {
  std::string collection;
  std::string username;
  std::string service;
  std::string secret;
};

// What the Completed signal of a prompt will carry: the dismissed flag and the object paths it
// reports.
struct PromptPlan {
  bool dismissed;
  std::vector<std::string> result;
};

// Defaults give a login collection, direct unlock and no create prompt. next_id numbers both
// prompts and items, so they interleave: with --create-prompt=complete the first write makes item
// i1 and then prompt p2.
struct Service {
  std::string log_path;
  std::vector<std::string> collections = {kLogin};
  std::string unlock = "direct";
  std::string create_prompt = "none";
  std::map<std::string, Item> items;  // by object path
  std::map<std::string, PromptPlan> prompts;
  int next_id = 1;

  // The file is reopened for each line, and the temporary stream flushes when it is destroyed, so
  // every line is on disk before the reply to that call goes out.
  void Log(const std::string& line) {
    std::ofstream(log_path, std::ios::app) << line << "\n";
  }
  std::string NewPrompt(PromptPlan plan) {
    std::string path = "/org/freedesktop/secrets/prompt/p" + std::to_string(next_id++);
    prompts[path] = std::move(plan);
    return path;
  }
};

// Any path other than the alias passes through unchanged, so a write to login is stored under
// login.
std::string Resolve(const std::string& path) { return path == kAlias ? kMain : path; }

// Replies (first, prompt) for "oo" and just the prompt for "o"; "/" in the prompt slot means no
// prompt is needed.
int ReplyPrompt(sd_bus_message* m, const char* signature, const std::string& first,
                const std::string& prompt) {
  if (std::strcmp(signature, "o") == 0) return sd_bus_reply_method_return(m, "o", prompt.c_str());
  return sd_bus_reply_method_return(m, "oo", first.c_str(), prompt.c_str());
}

// Only the first object of the array is read, and it is logged unresolved, so the log shows the
// alias path. error replies NoSuchObject; refuse returns no unlocked object and no prompt; direct
// returns the resolved path. Any other mode returns a prompt whose signal reports the resolved
// path, or nothing and dismissed for dismiss.
int HandleUnlock(Service& s, sd_bus_message* m) {
  const char* target = nullptr;
  sd_bus_message_read(m, "ao", 1, &target);
  s.Log(std::string("Unlock ") + target);
  std::string resolved = Resolve(target);
  if (s.unlock == "error") {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.Secret.Error.NoSuchObject",
                                      "No such object");
  }
  if (s.unlock == "refuse") return sd_bus_reply_method_return(m, "aoo", 0, "/");
  if (s.unlock == "direct") return sd_bus_reply_method_return(m, "aoo", 1, resolved.c_str(), "/");
  bool dismissed = s.unlock == "dismiss";
  std::string prompt = s.NewPrompt(
      {dismissed, dismissed ? std::vector<std::string>{} : std::vector<std::string>{resolved}});
  return sd_bus_reply_method_return(m, "aoo", 0, prompt.c_str());
}

// The method reply is sent before the Completed signal, whose body is the dismissed flag plus a
// variant holding the array of paths. The plan is left in the map, so the same prompt can be run
// again.
int HandlePrompt(Service& s, sd_bus* bus, sd_bus_message* m, const std::string& path) {
  auto plan = s.prompts.find(path);
  if (plan == s.prompts.end()) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject", "no prompt");
  }
  int r = sd_bus_reply_method_return(m, "");
  if (r < 0) return r;
  sd_bus_message* signal = nullptr;
  sd_bus_message_new_signal(bus, &signal, path.c_str(), "org.freedesktop.Secret.Prompt",
                            "Completed");
  sd_bus_message_append(signal, "b", plan->second.dismissed);
  sd_bus_message_open_container(signal, 'v', "ao");
  sd_bus_message_open_container(signal, 'a', "o");
  for (const std::string& p : plan->second.result) sd_bus_message_append_basic(signal, 'o', p.c_str());
  sd_bus_message_close_container(signal);
  sd_bus_message_close_container(signal);
  r = sd_bus_send(bus, signal, nullptr);
  sd_bus_message_unref(signal);
  return r;
}

// Keys other than username and service are skipped; a missing key leaves its field empty.
void ReadAttributes(sd_bus_message* m, Item& item) {
  sd_bus_message_enter_container(m, 'a', "{ss}");
  const char* key = nullptr;
  const char* value = nullptr;
  while (sd_bus_message_read(m, "{ss}", &key, &value) > 0) {
    if (std::strcmp(key, "username") == 0) item.username = value;
    if (std::strcmp(key, "service") == 0) item.service = value;
  }
  sd_bus_message_exit_container(m);
}

// Of the properties, only Attributes is read; the rest are skipped. The secret struct is read as
// session, parameters, value, content type: session and parameters are skipped and the content
// type is left unread. An item with the same resolved collection, username and service keeps its
// path and is overwritten, which makes a second write a replacement.
int HandleCreateItem(Service& s, sd_bus_message* m, const std::string& collection) {
  Item item{.collection = Resolve(collection), .username = "", .service = "", .secret = ""};
  sd_bus_message_enter_container(m, 'a', "{sv}");
  const char* name = nullptr;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    sd_bus_message_read(m, "s", &name);
    if (std::strcmp(name, "org.freedesktop.Secret.Item.Attributes") == 0) {
      sd_bus_message_enter_container(m, 'v', "a{ss}");
      ReadAttributes(m, item);
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  const void* value = nullptr;
  size_t size = 0;
  sd_bus_message_enter_container(m, 'r', "oayays");
  sd_bus_message_skip(m, "oay");
  sd_bus_message_read_array(m, 'y', &value, &size);
  item.secret.assign(static_cast<const char*>(value), size);
  s.Log("CreateItem " + collection);
  // A dismissed create returns before anything is stored, with "/" as the item.
  if (s.create_prompt == "dismiss") return ReplyPrompt(m, "oo", "/", s.NewPrompt({true, {}}));
  std::string path;
  for (auto& [p, existing] : s.items) {
    if (existing.collection == item.collection && existing.username == item.username &&
        existing.service == item.service) {
      path = p;
    }
  }
  // A new item is numbered under the resolved collection: the first write through the alias, with
  // next_id at 1, becomes main/i1.
  if (path.empty()) path = item.collection + "/i" + std::to_string(s.next_id++);
  s.items[path] = item;
  if (s.create_prompt == "complete") return ReplyPrompt(m, "oo", path, s.NewPrompt({false, {path}}));
  return ReplyPrompt(m, "oo", path, "/");
}

// Only items whose resolved collection, username and service all match exactly are listed, in one
// array of paths.
int HandleSearchItems(Service& s, sd_bus_message* m, const std::string& collection) {
  Item wanted;
  ReadAttributes(m, wanted);
  s.Log("SearchItems " + collection);
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  sd_bus_message_open_container(reply, 'a', "o");
  for (auto& [path, item] : s.items) {
    if (item.collection == Resolve(collection) && item.username == wanted.username &&
        item.service == wanted.service) {
      sd_bus_message_append_basic(reply, 'o', path.c_str());
    }
  }
  sd_bus_message_close_container(reply);
  int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int Serve(Service& s, sd_bus_message* m);

// As a filter this sees every message; only method calls are served, and returning 1 marks them
// handled, so every call gets its reply from Serve whatever interface or destination it names.
int OnMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& s = *static_cast<Service*>(userdata);
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
  int r = Serve(s, m);
  return r < 0 ? r : 1;
}

// Parameters are empty and the session is always s1, matching the plain session OpenSession hands
// out.
int SendSecret(sd_bus_message* m, const std::string& secret) {
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  sd_bus_message_open_container(reply, 'r', "oayays");
  sd_bus_message_append_basic(reply, 'o', "/org/freedesktop/secrets/session/s1");
  sd_bus_message_append_array(reply, 'y', "", 0);
  sd_bus_message_append_array(reply, 'y', secret.data(), secret.size());
  sd_bus_message_append_basic(reply, 's', "text/plain");
  sd_bus_message_close_container(reply);
  int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Dispatch is by member name alone, so Get returns the collection list whatever property is asked
// for. GetSecret and Delete are served only on a stored item path; everything else gets
// UnknownMethod naming the member and path.
int Serve(Service& s, sd_bus_message* m) {
  std::string member = sd_bus_message_get_member(m);
  std::string path = sd_bus_message_get_path(m);
  sd_bus* bus = sd_bus_message_get_bus(m);
  if (member == "Get") {
    s.Log("Get " + path);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'v', "ao");
    sd_bus_message_open_container(reply, 'a', "o");
    for (const std::string& c : s.collections) sd_bus_message_append_basic(reply, 'o', c.c_str());
    sd_bus_message_close_container(reply);
    sd_bus_message_close_container(reply);
    int r = sd_bus_send(bus, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  if (member == "OpenSession") {
    s.Log("OpenSession " + path);
    // Every session is s1, which is why the tests expect "Close .../session/s1" for each
    // operation.
    return sd_bus_reply_method_return(m, "vo", "s", "", "/org/freedesktop/secrets/session/s1");
  }
  if (member == "Close") {
    s.Log("Close " + path);
    return sd_bus_reply_method_return(m, "");
  }
  if (member == "Unlock") return HandleUnlock(s, m);
  if (member == "Prompt") {
    s.Log("Prompt " + path);
    return HandlePrompt(s, bus, m, path);
  }
  if (member == "CreateItem") return HandleCreateItem(s, m, path);
  if (member == "SearchItems") return HandleSearchItems(s, m, path);
  auto item = s.items.find(path);
  if (member == "GetSecret" && item != s.items.end()) {
    s.Log("GetSecret " + path);
    return SendSecret(m, item->second.secret);
  }
  if (member == "Delete" && item != s.items.end()) {
    s.Log("Delete " + path);
    s.items.erase(item);
    return sd_bus_reply_method_return(m, "o", "/");
  }
  return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "%s on %s",
                                    member.c_str(), path.c_str());
}

}  // namespace

// argv[1] is the log path. Each option value is the text after its first '='; unknown options are
// ignored. "--collections=a,b" yields {a, b}, "--collections=" yields an empty list, and a
// trailing comma adds no empty entry.
int main(int argc, char** argv) {
  Service s;
  s.log_path = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = arg.substr(arg.find('=') + 1);
    if (arg.starts_with("--collections=")) {
      s.collections.clear();
      for (size_t start = 0; start < value.size();) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        s.collections.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg.starts_with("--unlock=")) {
      s.unlock = value;
    } else if (arg.starts_with("--create-prompt=")) {
      s.create_prompt = value;
    }
  }
  sd_bus* bus = nullptr;
  // Requesting the name fails when another connection already owns it, and the fake then exits
  // with status 1.
  if (sd_bus_open_user(&bus) < 0 || sd_bus_add_filter(bus, nullptr, OnMessage, &s) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.secrets", 0) < 0) {
    std::fprintf(stderr, "fake_secret_service: cannot serve on the bus\n");
    return 1;
  }
  // Flushed at once so a reader on a pipe sees "ready" without waiting for the buffer to fill.
  std::printf("ready\n");
  std::fflush(stdout);
  // Processes messages until none are pending, then blocks for more; any error ends the loop and
  // the process exits with 0.
  while (true) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0 || (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)) break;
  }
  return 0;
}
