// A C++ host that catches the library's exception by its type: RunKernel of a case that is not
// there, then PrintAnalysisValue of a dump that is not there. It also calls the two exported text
// helpers by their C names. Prints one line per step; exits 1 when a step does not behave.
#include <qel_profiling.h>
#include <qel_profiling_error.h>

#include <cstring>
#include <iostream>
#include <string>

namespace {

template <typename Call>
bool CatchesDmlcError(const char* what, const char* expected, Call call)
{
    try {
        call();
    } catch (const dmlc::Error& e) {
        const bool found = std::strstr(e.what(), expected) != nullptr;
        std::cout << what << (found ? ": caught dmlc::Error" : ": caught dmlc::Error without the expected text")
                  << "\n";
        return found;
    } catch (...) {
        std::cout << what << ": caught something else\n";
        return false;
    }
    std::cout << what << ": nothing thrown\n";
    return false;
}

}  // namespace

int main()
{
    bool ok = CatchesDmlcError("RunKernel", "Cfg file path not exists", [] { RunKernel("no_such_case"); });
    ok = CatchesDmlcError("PrintAnalysisValue", "file open failed:no_such_case_workspace.data",
                          [] { PrintAnalysisValue("no_such_case", "null", false); }) &&
         ok;
    const bool helpers = qel_profiling::Str2Int(qel_profiling::GetValue("\"n\": \"-1\",")) == 4294967295U;
    std::cout << "GetValue and Str2Int: " << (helpers ? "ok" : "wrong") << "\n";
    return ok && helpers ? 0 : 1;
}
