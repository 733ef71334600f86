#pragma once

// Readable failure output for recorded calls (found by argument-dependent lookup); long
// arguments are cut so a 1 MiB text does not flood the report.

#include <ostream>

#include "SeamSupport.h"

namespace seams {
inline void PrintTo(const RecordedCall& call, std::ostream* out) {
  *out << call.name << "(";
  for (size_t i = 0; i < call.args.size(); ++i)
    *out << (i ? ", " : "") << '"' << call.args[i].substr(0, 200) << '"';
  *out << ")";
}
}  // namespace seams
