/*
 * Wraps an HttpClient so that a callback hears after a request whether the cloud answered, while
 * the response passes through unchanged.
 */
#include "binding/watch.h"

#include <utility>

namespace binding {
namespace {

class watched : public HttpClient {
 public:
  watched(std::shared_ptr<HttpClient> inner, AnswerWatch watch) : inner_(std::move(inner)), watch_(std::move(watch)) {}

  base::Expected<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req) override {
    auto resp = inner_->Do(ctx, req);
    // Applies only without a response: an answer that arrived still counts, even if the context
    // has ended since.
    if (!resp && ctx.Done()) return resp;
    watch_(resp.has_value() && resp->status < 500);
    return resp;
  }

 private:
  const std::shared_ptr<HttpClient> inner_;
  const AnswerWatch watch_;
};

}  // namespace

std::shared_ptr<HttpClient> WatchAnswers(std::shared_ptr<HttpClient> inner, AnswerWatch watch) {
  if (!watch) return inner;
  return std::make_shared<watched>(std::move(inner), std::move(watch));
}

}  // namespace binding
