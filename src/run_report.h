// The run report: one self-contained HTML page about a run of a case (QelWriteRunReport in
// qel_profiling.h documents its input). It reads the case, its expectations and its profile with
// the library's own readers and judges the outputs with the library's own comparison, so that the
// page, `qel run` and the Python module never disagree about a run.
#ifndef QEL_SRC_RUN_REPORT_H_
#define QEL_SRC_RUN_REPORT_H_

#include <cstdint>
#include <string>

namespace qel_profiling {

// The largest heatmap, in cells per side: an output with more rows or columns is drawn in cells
// of several elements.
constexpr uint64_t HEATMAP_MAX_CELLS = 128;
// The row length of an output whose expectation gives it no 2-D shape.
constexpr uint64_t DEFAULT_ROW_ELEMENTS = 64;

// The page for `runJson`, read from the current directory. Raises a fatal error (dmlc::Error) for
// a request that is not what QelWriteRunReport takes.
std::string RunReportHtml(const std::string& runJson);

// QelLastPrintfRegions's document.
std::string PrintfRegionsJson();

}  // namespace qel_profiling

#endif  // QEL_SRC_RUN_REPORT_H_
