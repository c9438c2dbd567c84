/*
 * Turns text into a Code 128 barcode in three stages: Encode makes the symbol values, Modules
 * spreads them into single dark and light modules, and SVG draws the dark runs as rectangles. SVG
 * stops at the first stage that fails and returns its error. The symbols run start, data, optional
 * FNC3, checksum, stop; the checksum has to come after the data because it weighs the symbols by
 * position.
 */
#include "code128/code128.h"

#include <array>

#include <fmt/format.h>

#include "base/html.h"
#include "base/quote.h"

namespace code128 {
namespace {

// The bar and space widths of every symbol value, starting with a bar: six
// widths and eleven modules each, seven widths and thirteen modules for STOP.
constexpr std::array<std::string_view, 107> kPatterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213",  "122312", "132212", "221213",  // 0-9
    "221312", "231212", "112232", "122132", "122231", "113222", "123122",  "123221", "223211", "221132",  // 10-19
    "221231", "213212", "223112", "312131", "311222", "321122", "321221",  "312212", "322112", "322211",  // 20-29
    "212123", "212321", "232121", "111323", "131123", "131321", "112313",  "132113", "132311", "211313",  // 30-39
    "231113", "231311", "112133", "112331", "132131", "113123", "113321",  "133121", "313121", "211331",  // 40-49
    "231131", "213113", "213311", "213131", "311123", "311321", "331121",  "312113", "312311", "332111",  // 50-59
    "314111", "221411", "431111", "111224", "111422", "121124", "121421",  "141122", "141221", "112214",  // 60-69
    "112412", "122114", "122411", "142112", "142211", "241211", "221114",  "413111", "241112", "134111",  // 70-79
    "111242", "121142", "121241", "114212", "124112", "124211", "411212",  "421112", "421211", "212141",  // 80-89
    "214121", "412121", "111143", "111341", "131141", "114113", "114311",  "411113", "411311", "113141",  // 90-99
    "114131", "311141", "411131", "211412", "211214", "211232", "2331112",                                // 100-106
};

// The number of digits in text from position i on.
std::size_t digitRun(std::string_view text, std::size_t i) {
  std::size_t n = 0;
  while (i + n < text.size() && text[i + n] >= '0' && text[i + n] <= '9') ++n;
  return n;
}

// The start symbol's value plus each following symbol's value times its
// position, modulo 103.
Symbol checksum(std::span<const Symbol> symbols) {
  // For the values 105, 12, 34, 56 the sum is 105 + 12 + 68 + 168 = 353, and 353 modulo 103 is 44.
  long sum = symbols.empty() ? 0 : symbols[0];
  for (std::size_t i = 1; i < symbols.size(); ++i) sum += static_cast<long>(i) * symbols[i];
  return static_cast<Symbol>(sum % 103);
}

// The first character of text from byte i on, quoted as a character literal.
std::string quoteCharacter(std::string_view text, std::size_t i) {
  auto [rune, len] = base::DecodeRune(text, i);
  // Bytes that do not decode as a character are shown as U+FFFD.
  std::string one = rune == static_cast<char32_t>(-1) ? std::string("\xEF\xBF\xBD") : std::string(text.substr(i, len));
  std::string quoted = base::Quote(one);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

}  // namespace

base::Expected<std::vector<Symbol>> Encode(std::string_view text, bool fnc3) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // This also refuses bytes from 0x80 on: they are negative where char is signed and above 126
    // where it is not.
    if (text[i] < 32 || text[i] > 126) return base::Fail(ErrNotPrintableASCII, quoteCharacter(text, i));
  }
  std::vector<Symbol> out;
  std::size_t lead = digitRun(text, 0);
  // Code set C packs two digits into one symbol, so the leading run must have an even length; an
  // odd one would leave a digit over.
  bool setC = lead >= 4 && lead % 2 == 0;
  out.push_back(setC ? kStartC : kStartB);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t run = digitRun(text, i);
    if (!setC) {
      // The switch costs a symbol, so a run must have at least 6 digits here. An odd run first
      // gives up one digit in set B: in "A1234567" the 1 is written alone, then the other six
      // follow in set C as 23, 45, 67.
      if (run >= 6 && run % 2 == 0) {
        out.push_back(kCodeC);
        setC = true;
        continue;
      }
      out.push_back(text[i] - 32);
      i += 1;
    } else {
      if (run < 2) {
        out.push_back(kCodeB);
        // No character is consumed: the next turn reads the same one in set B.
        setC = false;
        continue;
      }
      // The run holds at least two digits here, so text[i + 1] exists; "47" gives 4 * 10 + 7 = 47.
      out.push_back((text[i] - '0') * 10 + (text[i + 1] - '0'));
      i += 2;
    }
  }
  if (fnc3) {
    // FNC3 exists in code sets A and B; in set C its value would be read as a pair of digits.
    if (setC) out.push_back(kCodeB);
    out.push_back(kFNC3);
  }
  out.push_back(checksum(out));
  out.push_back(kStop);
  return out;
}

base::Expected<std::vector<bool>> Modules(std::span<const Symbol> symbols) {
  std::vector<bool> out;
  for (Symbol s : symbols) {
    // Keeps the index into kPatterns below within the table, whose last entry is the stop symbol.
    if (s < 0 || s > kStop) {
      return base::Fail(base::Error(ErrSymbolRange).Rewrite(fmt::format("code128: symbol {} out of range", s)));
    }
    // Each symbol starts with a bar. Six widths end on a space, so the bars of neighbouring
    // symbols do not run together.
    bool bar = true;
    for (char w : kPatterns[static_cast<std::size_t>(s)]) {
      out.insert(out.end(), static_cast<std::size_t>(w - '0'), bar);
      bar = !bar;
    }
  }
  return out;
}

base::Expected<std::string> SVG(std::string_view text, bool fnc3, int moduleWidth, int barHeight, int quietZone,
                                std::string_view caption) {
  const int x = moduleWidth < 1 ? 2 : moduleWidth;
  const int h = barHeight < 1 ? 70 : barHeight;
  const int q = quietZone < 10 ? 10 : quietZone;
  auto symbols = Encode(text, fnc3);
  if (!symbols) return base::Fail(symbols.error());
  auto modules = Modules(*symbols);
  if (!modules) return base::Fail(modules.error());

  // The quiet zone is counted in modules and stands on both sides: 57 modules with x = 2 and q =
  // 10 give 2 * (57 + 20) = 154.
  const int width = x * (static_cast<int>(modules->size()) + 2 * q);
  const int height = caption.empty() ? h : h + 26;
  const std::string label = base::EscapeHTML(caption);
  std::string out = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" role=\"img\" "
      "aria-label=\"{2}\">",
      width, height, label);
  out += fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"#ffffff\"/>", width, height);
  int pos = q * x;
  const std::vector<bool>& m = *modules;
  for (std::size_t i = 0; i < m.size();) {
    if (!m[i]) {
      pos += x;
      ++i;
      continue;
    }
    // Counts the dark modules side by side, so that a wide bar becomes one rectangle and not
    // several touching ones.
    std::size_t run = 0;
    while (i + run < m.size() && m[i + run]) ++run;
    int w = x * static_cast<int>(run);
    out += fmt::format("<rect x=\"{}\" y=\"0\" width=\"{}\" height=\"{}\" fill=\"#000000\"/>", pos, w, h);
    pos += w;
    i += run;
  }
  if (!caption.empty()) {
    out += fmt::format(
        "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\" font-family=\"Consolas,Menlo,monospace\" font-size=\"15\" "
        "fill=\"#000000\">{}</text>",
        width / 2, h + 20, label);
  }
  out += "</svg>";
  return out;
}

}  // namespace code128
