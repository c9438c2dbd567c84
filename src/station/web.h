// The station web app, built into the program (see embed.cmake).
#pragma once

#include <string_view>

namespace station::web {

struct File {
  std::string_view name;          // relative to the web folder: "index.html", "assets/app.js"
  std::string_view content_type;  // from the file's extension
  std::string_view data;
};

// The embedded file of that name, or nullptr.
const File* Find(std::string_view name);

}  // namespace station::web
