// The printable page of scanner programming barcodes.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace agent {

// The self-contained HTML page: each scanner command as two Code 128
// barcodes (with FNC3 after the data, and without), the instructions, and a
// footer with the version and the date of now.
base::Expected<std::string> sheetHTML(const base::Time& now);
base::Expected<std::string> sheetHTML();

// "14 March 2025": the local date of t.
std::string longDate(const base::Time& t);

}  // namespace agent
