// Small desktop services of the agent: the station screen in an app-style
// browser window, any page in a browser, a blocking alert box, and keeping
// the PC awake while the station runs. None of them returns an error: each
// does its best and falls back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace agent {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The places a Chrome install is looked for, in order, from the environment
// given: "ProgramFiles", "ProgramFiles(x86)", then "LocalAppData", each joined
// with Google\Chrome\Application\chrome.exe; no path twice.
std::vector<std::string> chromeCandidates(const EnvLookup& env);

// The browser program to start, or empty.
std::string findChrome();

// The station screen in its own app window ("--app=<url>"), or in a browser
// when no app window can be had. Returns once the process is started.
void openStationWindow(const std::string& url);
// The page in a browser, or through the desktop's default handler (on
// Linux the program the BROWSER variable names comes first).
void openBrowser(const std::string& url);

// A message written for a console (lines broken at 80 columns) as one for a
// window, which wraps by itself: a line break inside a paragraph becomes a
// space. Kept: paragraph breaks, a break after a line ending in ':' (what
// follows is a path, an error or a list) and before an indented line.
std::string reflowForWindow(const std::string& text);

// A message that must be seen. Blocks until it is closed where there is a
// message box; elsewhere it goes to standard error.
void showAlert(const std::string& title, const std::string& text);

// Keeps the system from sleeping until the returned function is called
// (once). The state is set before this returns.
std::function<void()> startKeepAwake();

}  // namespace agent
