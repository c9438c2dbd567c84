// Whether the cloud answers: every request made through a watched client
// reports it, so that whatever talks to the cloud (a link, a lookup, a
// replay of the offline queue, a heartbeat) keeps the station's cloud
// indicator true, both ways.
#pragma once

#include <functional>
#include <memory>

#include "binding/http.h"

namespace binding {

// Told after each request whether the cloud answered it: true for any
// answer below 500 (a refusal is an answer too), false for no answer or a
// server error. A request that its own context cut short tells nothing: the
// station ended it, not the cloud.
using AnswerWatch = std::function<void(bool answered)>;

// inner, with watch told about each request it carries.
std::shared_ptr<HttpClient> WatchAnswers(std::shared_ptr<HttpClient> inner, AnswerWatch watch);

}  // namespace binding
