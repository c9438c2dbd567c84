/*
 * Builds a self-contained HTML page of scanner programming barcodes. A fixed opening, one card per
 * entry of the command table, a fixed closing and a formatted footer are joined in that order.
 * Each card holds the same command drawn twice, and the instructions in the opening rely on that
 * pairing and on the table's order. If a barcode can't be rendered, the error goes back to the
 * caller and no partial page is returned.
 */
#include "setup/sheet.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/html.h"
#include "base/version.h"
#include "code128/code128.h"

namespace agent {
namespace {

// One card of the page. The views point at string literals, so the table owns no text and nothing
// has to outlive it.
struct Command {
  std::string_view title;
  // The exact data to encode, also handed over as the caption. The final dot belongs to it.
  std::string_view command;
  std::string_view why;
  // Changes only the styling: the card and its heading get the red look. The barcodes are drawn
  // the same way.
  bool danger;
};

// The maker's own menu commands, in the order they are scanned.
constexpr std::array<Command, 4> kCommands = {{
    {"1. USB Serial Emulation", "TRMUSB130.",
     "Turns the scanner into a COM port instead of a keyboard. This is the one that matters.", false},
    {"2. Add a CR after every scan", "VSUFCR.",
     "Ends each scan with a carriage return so the agent knows where one scan stops and the next starts. Scan it "
     "after the one above.",
     false},
    {"Roll back: USB Keyboard (PC)", "PAP124.",
     "Puts the scanner back to typing into whatever window has focus, which is how stations ran before v0.6. Scan "
     "this if you need to undo the setup.",
     true},
    {"Recover: factory defaults", "DEFALT.",
     "Puts every setting back. Only for a scanner that has been programmed into a corner \u2014 you will have to scan "
     "1 and 2 again afterwards.",
     true},
}};

// Shared by both barcodes of a card, so the two differ only in their wrapper. The quiet zone is
// the blank margin a reader needs to find where the bars begin and end.
constexpr int kModuleWidth = 2;
constexpr int kBarHeight = 70;
constexpr int kQuietZone = 12;

// Appended as it stands and never used as a format string, so the single braces of the CSS need no
// doubling. Its text speaks of barcodes 1 and 2 and of a second copy of each, so it must change
// along with the table or the card layout.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane scanner setup barcodes</title>
<style>
body{margin:0 auto;max-width:820px;padding:32px;color:#16283A;background:#ffffff;font:16px/1.55 "Segoe UI",system-ui,-apple-system,"Helvetica Neue",Arial,sans-serif}
h1,h2{color:#0B3D66;line-height:1.25}
h1{font-size:28px;margin:0 0 4px}
h2{font-size:20px;margin:0 0 6px}
.lead,.why,footer,.bar .cap{color:#4B6478}
.note{background:#F2F6FA;border:1px solid #D7E2EC;border-radius:12px;padding:14px 18px;margin:16px 0}
.note.warn{border-left:4px solid #B26A00}
.note.warn strong{color:#B26A00}
.card{border:1px solid #D7E2EC;border-radius:12px;padding:20px;margin:20px 0;break-inside:avoid;page-break-inside:avoid}
.card.danger{border-color:#F0CFCB;background:#FDF7F6}
h2.danger{color:#B3261E}
.why{margin:0 0 14px}
.bars{display:flex;flex-wrap:wrap;gap:24px;align-items:flex-start}
.bar{text-align:center}
.bar svg{display:block}
.bar .cap{font-size:12px;margin-top:4px}
.bar.alt{opacity:.85}
code{font-family:Consolas,Menlo,monospace;white-space:nowrap}
footer{font-size:13px;margin-top:28px}
@media print{body{padding:12px}.card,.card.danger{border-color:#999999}}
</style>
</head>
<body>
<h1>Corvane scanner setup</h1>
<p class="lead">Programming barcodes for the Honeywell Genesis 7580g (and the Xenon 1900/1902, which uses the same commands).</p>
<div class="note"><strong>What you are doing:</strong> switching the scanner from typing into whatever window has focus to talking to the Corvane agent on a port of its own, so nobody has to click the agent's window before scanning.
<br><strong>Order:</strong> scan barcode 1, then barcode 2, then install Honeywell's USB serial driver and unplug the scanner and plug it back in.</div>
<div class="note warn"><strong>If a barcode does not take:</strong> each barcode is printed twice. The second is the same command in the other wrapper, and different firmware wants different ones: if the first does nothing, scan the second. Honeywell's own user guide for the scanner (USB Serial, page 2-5) is the authority.</div>
)";

// Already HTML and not escaped again, which is why the quotes of the JSON example are written as
// entities.
constexpr std::string_view kClosing = R"(<div class="card">
<h2>After scanning</h2>
<ol>
<li>Install the <strong>HSM USB Serial Driver</strong> from the scanner maker's site: this scanner's product page, under Software or Resources. Windows needs it before the scanner shows up as a COM port; a Mac does not.</li>
<li>Unplug the scanner and plug it back in.</li>
<li>Run <code>pellion-agent setup</code>, which finds the port and saves it. Or run <code>pellion-agent --list-ports</code> and put the port in <code>pellion-agent.json</code> by hand as a <code>&#34;port&#34;</code> entry, such as <code>&#34;port&#34;: &#34;COM3&#34;</code>.</li>
</ol>
<p>You do not need to set a baud rate. USB serial ignores it.</p>
</div>
)";

// The title and the reason are escaped, but the two SVGs go in as markup, since escaping them
// would show their source instead of bars.
base::Expected<std::string> card(const Command& c) {
  // The true asks for FNC3 after the data, the false below for none. This order has to match the
  // captions in the format string.
  auto first = code128::SVG(c.command, true, kModuleWidth, kBarHeight, kQuietZone, c.command);
  if (!first) return base::Fail(first.error().Wrapf("rendering {}", c.command));
  auto second = code128::SVG(c.command, false, kModuleWidth, kBarHeight, kQuietZone, c.command);
  if (!second) return base::Fail(second.error().Wrapf("rendering {}", c.command));
  return fmt::format(
      "<div class=\"{}\">\n<h2{}>{}</h2>\n<p class=\"why\">{}</p>\n<div class=\"bars\">\n"
      "<div class=\"bar\">{}<div class=\"cap\">try this one first</div></div>\n"
      "<div class=\"bar alt\">{}<div class=\"cap\">if the first one does nothing</div></div>\n</div>\n</div>\n",
      c.danger ? "card danger" : "card", c.danger ? " class=\"danger\"" : "", base::EscapeHTML(c.title),
      base::EscapeHTML(c.why), *first, *second);
}

}  // namespace

// With an offset of 3600, 23:30 UTC on 14 March 2025 becomes 00:30 the next day and gives "15
// March 2025".
std::string longDate(const base::Time& t) {
  static constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                               "May",       "June",     "July",     "August",
                                                               "September", "October",  "November", "December"};
  auto local = t.instant + std::chrono::seconds(t.offset_seconds);
  // Rounding down, not toward zero, keeps times before 1970 on their own day.
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(local)};
  // Months count from 1 and the array from 0, so March, month 3, reads index 2. The day has no
  // leading zero.
  return fmt::format("{} {} {}", static_cast<unsigned>(day.day()), kMonths[static_cast<unsigned>(day.month()) - 1],
                     static_cast<int>(day.year()));
}

base::Expected<std::string> sheetHTML(const base::Time& now) {
  std::string out(kHead);
  for (const Command& c : kCommands) {
    auto html = card(c);
    // Passed on without more context because card has already named the command that failed.
    if (!html) return base::Fail(html.error());
    out += *html;
  }
  out += kClosing;
  // Only the footer depends on now, so the rest of the page is the same on any day.
  out += fmt::format(
      "<footer>Generated by pellion-agent v{} on {}. Commands verified against the\nHoneywell Genesis 7580g and Xenon "
      "1900/1902 user guides.</footer>\n</body>\n</html>\n",
      base::kAgentVersion, longDate(now));
  return out;
}

base::Expected<std::string> sheetHTML() { return sheetHTML(base::Now()); }

}  // namespace agent
