// Reports of what the case reader and the descriptor reader found in a case, as JSON text, for
// hosts that check a case before running it (qel check, the Python module). Both run the readers'
// own code: the case reader with a CaseReadTrace, the descriptor reader as the launch calls it.
// The schema is documented at QelCaseReport in qel_profiling.h.
#ifndef QEL_SRC_CASE_REPORT_H_
#define QEL_SRC_CASE_REPORT_H_

#include <functional>
#include <string>

namespace qel_profiling {

// The report of ./kernel_meta/{kernelName}.cfg, read from the current directory.
std::string CaseReportJson(const std::string& kernelName);
// The report of the descriptor {binPath}.json (the object path is relative to binPath's folder).
std::string DescriptorReportJson(const std::string& binPath);
// The element type table of qel_profiling_dtypes.h as the JSON document QelDtypeTable returns.
std::string DtypeTableJson();
// `text` as a JSON string literal, quotes included. Bytes that are not UTF-8 stand for the code
// point of the same value (as in Latin-1), so the result is always valid JSON.
std::string JsonQuote(const std::string& text);
// Makes build()'s text the report of this thread and returns it: every exported report
// (QelCaseReport, QelDescriptorReport, QelExpectReport) keeps its text here, valid until the next
// report call on the same thread. A report never fails its caller: anything build() throws
// becomes {"schema": 1, "ok": false, "error": {"message": WHAT, "line": 0}}.
const char* KeepReport(const std::function<std::string()>& build);

}  // namespace qel_profiling

#endif  // QEL_SRC_CASE_REPORT_H_
