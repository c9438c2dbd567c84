/*
 * Goes through wide strings, the native path form here, so the ANSI code page plays no part.
 */
#include "base/path.h"
#include "base/wide_win32.h"

namespace base {

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(Widen(utf8)); }

std::string PathToUTF8(const std::filesystem::path& path) { return Narrow(path.native()); }

}  // namespace base
