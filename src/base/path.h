// Paths between the program's UTF-8 text and std::filesystem::path. On
// Windows a path made from a narrow string is read in the ANSI code page,
// which garbles any folder name outside it (a user folder such as
// C:\Users\Zoë): every path the program opens goes through these instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string PathToUTF8(const std::filesystem::path& path);

}  // namespace base
