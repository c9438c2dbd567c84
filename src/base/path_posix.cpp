/*
 * Hands the bytes over unchanged, since narrow paths on this platform need no conversion.
 */
#include "base/path.h"

namespace base {

std::filesystem::path PathFromUTF8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string PathToUTF8(const std::filesystem::path& path) { return path.string(); }

}  // namespace base
