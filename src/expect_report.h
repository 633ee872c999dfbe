// The reader of a case's expected outputs, kernel_meta/NAME.expect.json: the one reader of that
// format, which qel (its checks and its comparison of results) and the Python module (the dtype
// and shape of outputs) both take through QelExpectReport. The file format and the report's
// schema are documented at QelExpectReport in qel_profiling.h.
#ifndef QEL_SRC_EXPECT_REPORT_H_
#define QEL_SRC_EXPECT_REPORT_H_

#include <string>

namespace qel_profiling {

// The report of ./kernel_meta/{kernelName}.expect.json, read from the current directory.
std::string ExpectReportJson(const std::string& kernelName);
// The part of the report that depends on the file's text alone: {"ok", "error", "outputs"}.
std::string ExpectTextReportJson(const std::string& text);
// The text QelWriteExpectFile writes for its entries (defaults filled in), checked to read back as
// given; raises a fatal error (dmlc::Error) otherwise.
std::string ExpectFileText(const std::string& entriesJson);

}  // namespace qel_profiling

#endif  // QEL_SRC_EXPECT_REPORT_H_
