/*
 * Runs HTTP exchanges over a transport, each exchange a RedirectChain that builds every hop's
 * request and decides from each response whether to follow it. Do drives one chain in a loop on
 * the calling thread. DoOverlapped wraps the batch in OverlappedExchanges, a RequestQueue that the
 * transport pulls requests from and pushes answers into, so the chains of several exchanges
 * advance independently.
 */
#include "shared/http/http_client.h"

#include <deque>

namespace tessra::shared::http {
namespace {

// A batch of exchanges as the transport's queue: new exchanges in order, follow-ups of started
// ones first. An exchange's time limit starts when its first request goes out.
class OverlappedExchanges : public RequestQueue {
 public:
  OverlappedExchanges(std::vector<ExchangeRequest> exchanges, std::chrono::milliseconds timeout,
                      const EnvLookup& env, const ExchangeDone& done)
      : exchanges_(std::move(exchanges)),
        chains_(exchanges_.size()),
        timeout_(timeout),
        env_(env),
        done_(done) {}

  std::optional<QueuedRequest> Next(const HasRoom& has_room) override {
    for (;;) {
      // Follow-ups of started exchanges come first. A new exchange starts only when no follow-up
      // is pending and no outcome has yet been reported as failed.
      const bool fresh = follow_ups_.empty();
      if (fresh && (failed_ || next_new_ == exchanges_.size())) return std::nullopt;
      const size_t id = fresh ? next_new_ : follow_ups_.front();
      // The chain is built only now, when it is first offered, because building it starts the
      // exchange's time limit.
      if (fresh) chains_[id].emplace(exchanges_[id], timeout_, env_);
      auto request = chains_[id]->Request();
      // When Request fails, the room check is skipped. The failure still takes the exchange's slot
      // below and is finished without anything being sent.
      if (request && !has_room(*request)) {
        if (fresh) chains_[id].reset();  // its time has not started yet
        return std::nullopt;
      }
      if (fresh) {
        ++next_new_;
      } else {
        follow_ups_.pop_front();
      }
      if (!request) {
        Finish(id, Fail(std::move(request).error()));
        continue;
      }
      return QueuedRequest{id, std::move(*request), chains_[id]->TimeLeft()};
    }
  }

  void Answer(size_t id, Result<HttpResponse> response) override {
    if (!response) return Finish(id, Fail(std::move(response).error()));
    auto followed = chains_[id]->Follow(std::move(*response));
    if (!followed) return Finish(id, Fail(std::move(followed).error()));
    // A final response from Follow finishes the exchange. Otherwise the chain has another hop,
    // which waits behind the other pending follow-ups.
    if (*followed) return Finish(id, std::move(**followed));
    follow_ups_.push_back(id);
  }

 private:
  void Finish(size_t id, Result<HttpResponse> outcome) {
    if (!done_(id, std::move(outcome))) failed_ = true;
  }

  std::vector<ExchangeRequest> exchanges_;
  std::vector<std::optional<RedirectChain>> chains_;
  std::deque<size_t> follow_ups_;
  size_t next_new_ = 0;
  bool failed_ = false;
  std::chrono::milliseconds timeout_;
  const EnvLookup& env_;
  const ExchangeDone& done_;
};

}  // namespace

Result<HttpResponse> HttpClient::Do(ExchangeRequest request) const {
  RedirectChain chain(std::move(request), timeout_, env_);
  for (;;) {
    TRY_ASSIGN(HttpRequest hop, chain.Request());
    TRY_ASSIGN(HttpResponse response, transport_->Send(hop, chain.TimeLeft()));
    TRY_ASSIGN(std::optional<HttpResponse> final_response, chain.Follow(std::move(response)));
    if (final_response) return std::move(*final_response);
  }
}

void HttpClient::DoOverlapped(std::vector<ExchangeRequest> exchanges,
                              const ExchangeDone& done) const {
  OverlappedExchanges queue(std::move(exchanges), timeout_, env_, done);
  transport_->SendOverlapped(queue);
}

}  // namespace tessra::shared::http
