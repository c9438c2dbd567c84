/*
 * Answers the platform queries from the process environment, /proc and libc, and turns failed
 * calls into error text. AppDir builds on UserConfigDir, which reads its variables through Getenv.
 */
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/platform.h"

namespace base {

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Status Setenv(const std::string& name, const std::string& value) {
  // The 1 makes setenv replace a value that is already set.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return Failf("setenv {}: {}", name, std::strerror(errno));
  return {};
}

Expected<std::string> UserConfigDir() {
  // An empty variable counts as unset and falls through to HOME; a relative one is an error, with
  // no fallback.
  if (auto x = Getenv("XDG_CONFIG_HOME"); x && !x->empty()) {
    if (!std::filesystem::path(*x).is_absolute()) return Failf("path in $XDG_CONFIG_HOME is relative");
    return *x;
  }
  auto home = Getenv("HOME");
  if (!home || home->empty()) return Failf("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return (std::filesystem::path(*home) / ".config").string();
}

Expected<std::string> AppDir() {
  auto dir = UserConfigDir();
  if (!dir) return dir;
  return (std::filesystem::path(*dir) / "pellion-agent").string();
}

Expected<std::string> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("executable path: {}", ec.message());
  return p.string();
}

Expected<std::string> Hostname() {
  // The zero fill and the spare last byte keep the name terminated even when gethostname cuts it.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return Failf("hostname: {}", std::strerror(errno));
  return std::string(buf);
}

}  // namespace base
