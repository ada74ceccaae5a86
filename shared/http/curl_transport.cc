#include "shared/http/curl_transport.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "shared/http/curl_api.h"
#include "shared/http/curl_transfer.h"

namespace tessra::shared::http {
namespace {

// Requests with the same key may share connections: same proxy, scheme and authority.
std::string ConnectionKey(const HttpRequest& request) {
  const std::string_view url = request.url;
  const size_t authority = url.find("://");
  const size_t end =
      authority == std::string_view::npos ? authority : url.find_first_of("/?#", authority + 3);
  return request.proxy + " " + std::string(url.substr(0, end));
}

// A transfer of a batch under way in the multi handle.
struct Running {
  Running(const CurlApi& curl, CURL* handle, QueuedRequest queued)
      : id(queued.id), key(ConnectionKey(queued.request)),
        transfer(curl, handle, std::move(queued.request)) {}
  size_t id;
  std::string key;
  CurlTransfer transfer;
};

class CurlTransport : public HttpTransport {
 public:
  Result<HttpResponse> Send(const HttpRequest& request,
                            std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mutex_);
    TRY(Load());
    if (handle_ == nullptr) {
      TRY_ASSIGN(handle_, NewHandle());
    }
    const CurlApi& curl = *api_;
    // Reset clears the previous exchange's options; the shared connections stay open.
    curl.curl_easy_reset(handle_);
    CurlTransfer transfer(curl, handle_, request);
    TRY(transfer.Prepare(timeout));
    auto response = transfer.Finish(curl.curl_easy_perform(handle_));
    Remember(ConnectionKey(request), handle_);
    return response;
  }

  void SendOverlapped(RequestQueue& queue) override {
    std::lock_guard lock(mutex_);
    if (auto loaded = LoadMulti(); !loaded) {
      while (auto next = queue.Next([](const HttpRequest&) { return true; })) {
        queue.Answer(next->id, Fail(loaded.error()));
      }
      return;
    }
    const CurlApi& curl = *api_;
    std::vector<std::unique_ptr<Running>> running;
    std::map<std::string, size_t> in_flight;
    const HasRoom has_room = [&](const HttpRequest& request) {
      const std::string key = ConnectionKey(request);
      return in_flight[key] < (multiplexing_.contains(key) ? kMaxStreamsPerServer
                                                           : kMaxConnectionsPerServer);
    };
    for (;;) {
      while (auto next = queue.Next(has_room)) {
        const size_t id = next->id;
        auto started = Start(std::move(*next));
        if (!started) {
          queue.Answer(id, Fail(std::move(started).error()));
          continue;
        }
        ++in_flight[(*started)->key];
        running.push_back(std::move(*started));
      }
      if (running.empty()) return;

      int active = 0;
      auto performed = Check(curl, curl.curl_multi_perform(multi_, &active), "driving",
                             "curl_multi_perform");
      bool ended_any = false;
      int left = 0;
      while (CURLMsg* message = curl.curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* handle = message->easy_handle;
        const CURLcode code = message->data.result;
        auto done = std::ranges::find(running, handle,
                                      [](const auto& r) { return r->transfer.handle(); });
        if (done == running.end()) continue;  // not one of this batch's
        std::unique_ptr<Running> ended = std::move(*done);
        running.erase(done);
        End(handle);
        --in_flight[ended->key];
        auto response = ended->transfer.Finish(code);
        Remember(ended->key, handle);
        queue.Answer(ended->id, std::move(response));
        ended_any = true;
      }
      if (performed && !ended_any) {
        performed = Check(curl, curl.curl_multi_poll(multi_, nullptr, 0, 1000, nullptr),
                          "waiting in", "curl_multi_poll");
      }
      if (!performed) {
        // The multi handle itself failed: what is under way cannot end on its own.
        for (auto& ended : running) {
          End(ended->transfer.handle());
          queue.Answer(ended->id, Fail(performed.error()));
        }
        running.clear();
        in_flight.clear();
      }
    }
  }

 private:
  Result<void> Load() {
    if (api_ != nullptr) return {};
    TRY_ASSIGN(const CurlApi* api, CurlApi::Get());
    CURLSH* share = api->curl_share_init();
    if (share == nullptr) return Fail("cannot initialise libcurl");
    // One pool of connections (and of name lookups and TLS sessions) for every transfer.
    for (auto [data, name] : {std::pair{CURL_NAMED(CURL_LOCK_DATA_CONNECT)},
                              std::pair{CURL_NAMED(CURL_LOCK_DATA_DNS)},
                              std::pair{CURL_NAMED(CURL_LOCK_DATA_SSL_SESSION)}}) {
      TRY(Check(*api, api->curl_share_setopt(share, CURLSHOPT_SHARE, data), "sharing", name));
    }
    share_ = share;
    api_ = api;
    return {};
  }

  Result<void> LoadMulti() {
    TRY(Load());
    if (multi_ != nullptr) return {};
    const CurlApi& curl = *api_;
    CURLM* multi = curl.curl_multi_init();
    if (multi == nullptr) return Fail("cannot initialise libcurl");
    TRY(SetMultiOption(curl, multi, CURL_NAMED(CURLMOPT_PIPELINING),
                       static_cast<long>(CURLPIPE_MULTIPLEX)));
    TRY(SetMultiOption(curl, multi, CURL_NAMED(CURLMOPT_MAX_HOST_CONNECTIONS),
                       static_cast<long>(kMaxConnectionsPerServer)));
    multi_ = multi;
    return {};
  }

  Result<CURL*> NewHandle() const {
    CURL* handle = api_->curl_easy_init();
    if (handle == nullptr) return Fail("cannot initialise libcurl");
    // curl_easy_reset keeps the share.
    TRY(SetOption(*api_, handle, CURL_NAMED(CURLOPT_SHARE), share_));
    return handle;
  }

  Result<std::unique_ptr<Running>> Start(QueuedRequest next) {
    const CurlApi& curl = *api_;
    CURL* handle = nullptr;
    if (idle_.empty()) {
      TRY_ASSIGN(handle, NewHandle());
    } else {
      handle = idle_.back();
      idle_.pop_back();
    }
    curl.curl_easy_reset(handle);
    const auto timeout = next.timeout;
    auto running = std::make_unique<Running>(curl, handle, std::move(next));
    auto started = [&]() -> Result<void> {
      TRY(running->transfer.Prepare(timeout));
      // Over TLS a new transfer waits to learn whether the first connection is HTTP/2 rather
      // than opening one of its own. Plain http is HTTP/1.1, where waiting would cost a round trip.
      if (running->transfer.request().url.starts_with("https:")) {
        TRY(SetOption(curl, handle, CURL_NAMED(CURLOPT_PIPEWAIT), 1L));
      }
      return Check(curl, curl.curl_multi_add_handle(multi_, handle), "starting",
                   "curl_multi_add_handle");
    }();
    if (!started) {
      idle_.push_back(handle);
      return Fail(std::move(started).error());
    }
    return running;
  }

  // Takes an ended (or abandoned) transfer's handle out of the multi handle for later use.
  void End(CURL* handle) {
    IgnoreError(Check(*api_, api_->curl_multi_remove_handle(multi_, handle), "ending",
                      "curl_multi_remove_handle"));
    idle_.push_back(handle);
  }

  // Notes whether the server of `key` answered over HTTP/2, which allows streams side by side.
  void Remember(const std::string& key, CURL* handle) {
    long version = 0;
    if (!GetInfo(*api_, handle, CURL_NAMED(CURLINFO_HTTP_VERSION), &version) || version == 0) {
      return;  // no answer: nothing learnt
    }
    if (version == CURL_HTTP_VERSION_2_0) {
      multiplexing_.insert(key);
    } else {
      multiplexing_.erase(key);
    }
  }

  std::mutex mutex_;
  const CurlApi* api_ = nullptr;
  // Kept for the life of the process, like the connections they hold.
  CURLSH* share_ = nullptr;
  CURL* handle_ = nullptr;   // single exchanges
  CURLM* multi_ = nullptr;   // batches
  std::vector<CURL*> idle_;  // handles of ended batch transfers
  std::set<std::string> multiplexing_;  // connection keys last answered over HTTP/2
};

}  // namespace

HttpTransport& SharedCurlTransport() {
  static CurlTransport* const transport = new CurlTransport;  // never destroyed: see share_
  return *transport;
}

}  // namespace tessra::shared::http
