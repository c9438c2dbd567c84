// Text made safe for HTML and SVG element content and attribute values.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Escapes & ' < > and " (as &amp; &#39; &lt; &gt; &#34;); every other byte
// is kept as it is.
std::string EscapeHTML(std::string_view s);

}  // namespace base
