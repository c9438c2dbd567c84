// JSON text read from outside this program (the settings file, the
// enrollment portal's answer): the limits and wording every reader of it
// shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent {

// How deep groups and lists may nest in JSON this program reads from
// outside (the settings file, the portal's answer). The settings are flat;
// the limit keeps a hostile file from exhausting the stack of the code that
// copies or writes the document again.
inline constexpr int kMaxJsonNesting = 32;

// Fails, naming the line and column, when groups or lists in text nest
// deeper than kMaxJsonNesting. Text that is not JSON may pass: the parser
// reports that.
base::Status CheckJsonNesting(std::string_view text);

// The JSON parser's exception text as a complaint for people: its position
// and its sentence, without the excerpt of the text it was reading.
std::string JsonComplaint(std::string_view what);

// The keys of the outer group of a JSON text in the order they are written,
// repeats included; empty when the text is not one JSON group.
std::vector<std::string> SettingsKeysInOrder(std::string_view content);

}  // namespace agent
