/*
 * Drives a watched client over a scripted inner one and compares what the watch was told, in value
 * and in count, with a table of outcomes.
 */
#include "binding/watch.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace binding {
namespace {

// Answers every request as it is told to; with cancel, the request's own
// context ends while it is on the wire.
class Scripted : public HttpClient {
 public:
  std::optional<int> status;  // none: no answer
  bool cancel = false;
  // The test passes this same context to Do, so cancelling it here is what the watched client then
  // sees as ended.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());

  base::Expected<HttpResponse> Do(const base::Context&, const HttpRequest&) override {
    // Cancelled before the result is returned, so the context has already ended when the watched
    // client looks at it.
    if (cancel) ctx.Cancel();
    if (!status) return base::Fail(base::Error(ErrNoAnswer).Wrap("connect"));
    return HttpResponse{*status, {}, ""};
  }
};

TEST(WatchAnswers, TellsWhetherTheCloudAnswered) {
  struct Case {
    const char* name;
    std::optional<int> status;
    bool cut_short;
    std::vector<bool> told;
  };
  const Case cases[] = {
      {"created", 201, false, {true}},
      {"refused for the key: an answer", 401, false, {true}},
      {"not found: an answer", 404, false, {true}},
      {"already bound: an answer", 409, false, {true}},
      {"server error", 500, false, {false}},
      {"unavailable", 503, false, {false}},
      {"no answer", std::nullopt, false, {false}},
      {"cut short by the station", std::nullopt, true, {}},
      {"answered as the station gave up", 200, true, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = std::make_shared<Scripted>();
    inner->status = c.status;
    inner->cancel = c.cut_short;
    std::vector<bool> told;
    auto client = WatchAnswers(inner, [&](bool answered) { told.push_back(answered); });
    auto resp = client->Do(inner->ctx, HttpRequest{"GET", "http://127.0.0.1:1/x", {}, "", 0});
    EXPECT_EQ(resp.has_value(), c.status.has_value());
    if (resp) {
      EXPECT_EQ(resp->status, *c.status);
    }
    // An empty list means the watch was not called at all, which a single flag could not tell from
    // false.
    EXPECT_EQ(told, c.told);
  }
}

TEST(WatchAnswers, WithoutAWatchTheClientIsTheSame) {
  auto inner = std::make_shared<Scripted>();
  // Compares pointers: with an empty watch the inner client comes back without a wrapper.
  EXPECT_EQ(WatchAnswers(inner, nullptr), inner);
}

}  // namespace
}  // namespace binding
