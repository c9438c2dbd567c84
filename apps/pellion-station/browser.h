// Opening a page in the browser.
#pragma once

#include <string>

namespace agent {

// Opens url with the user's default browser and returns once that is
// started; a failure is not reported. On Linux the BROWSER environment
// variable, when set, names the program to use instead of xdg-open.
void openBrowser(const std::string& url);

}  // namespace agent
