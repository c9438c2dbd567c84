// UTF-8 and UTF-16 conversions for the Windows API.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);
// The text of a Windows error code.
std::string WinErrorText(unsigned long code);

}  // namespace base
