#pragma once
// The one format of a benchmark's result line (bench/lib/result.mjs has the same for the scripts):
//   <what>: <ratio>× (app <figure>, baseline <figure>) — baseline: <what it does>; goal ≤ <g>× — meets|misses
// Times compare with ≤, throughputs with ≥ in MB/s. Only these lines go to standard output; anything
// else goes to standard error, which `make bench` keeps in its log file.
#include <cstdio>
#include <string>

namespace lumora::bench {

struct Result {
  std::string what;
  double app;       // milliseconds, or MB/s when higher_is_better
  double baseline;  // the same unit
  std::string baseline_does;
  double goal;
  bool higher_is_better = false;
};

inline std::string figure(double value, bool throughput) {
  char text[32];
  if (throughput) std::snprintf(text, sizeof text, "%.0f MB/s", value);
  else std::snprintf(text, sizeof text, value < 10 ? "%.2f ms" : "%.1f ms", value);
  return text;
}

inline void print_result(const Result& r) {
  const double ratio = r.app / r.baseline;
  const bool meets = r.higher_is_better ? ratio >= r.goal : ratio <= r.goal;
  std::printf("%s: %.2f× (app %s, baseline %s) — baseline: %s; goal %s %g× — %s\n", r.what.c_str(), ratio,
              figure(r.app, r.higher_is_better).c_str(), figure(r.baseline, r.higher_is_better).c_str(),
              r.baseline_does.c_str(), r.higher_is_better ? "≥" : "≤", r.goal, meets ? "meets" : "misses");
  std::fflush(stdout);
}

// A benchmark that could not run says so on its result line; details go to standard error.
inline void print_not_measured(const std::string& what, const std::string& why) {
  std::printf("%s: not measured (%s)\n", what.c_str(), why.c_str());
  std::fflush(stdout);
}

}  // namespace lumora::bench
