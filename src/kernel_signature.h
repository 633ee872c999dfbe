// What a kernel object declares about a function's parameters (QEL_KERNEL_PARAMS of the kernel
// SDK): the parameter count and the signature constants, read from the file's dynamic symbols
// without loading it. The one reader of them outside the device runtime: qel and the Python module
// take it through QelKernelSignatureReport (schema in qel_profiling.h).
#ifndef QEL_SRC_KERNEL_SIGNATURE_H_
#define QEL_SRC_KERNEL_SIGNATURE_H_

#include <qel_sim/kernel_abi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel_profiling {

struct KernelDeclaration {
    bool ok = false;              // the object could be read, and what it declares is readable
    std::string error;            // why not, when !ok
    bool declaresCount = false;   // it exports qel_sim_param_count_<kernel>
    uint32_t count = 0;
    bool declaresSignature = false;  // it exports qel_sim_signature_<kernel>
    std::vector<QelSimParamRecord> params;  // the signature's records, count of them
    uint64_t signatureOffset = 0;  // where the signature's bytes lie in the file
};

// Reads the declarations of `kernel` from the bytes of an ELF object. Reads only inside `bytes`;
// a symbol of the name that is not a defined object constant of the right size in allocated file
// bytes, a signature the SDK could not have written, or a signature whose count differs from the
// declared count, is an error (ok false) naming what is wrong.
KernelDeclaration ReadKernelDeclaration(const std::vector<uint8_t>& bytes, const std::string& kernel);

// The report of QelKernelSignatureReport for the object at `path` (its file read here, up to the
// launch's object size limit).
std::string KernelSignatureReportJson(const std::string& path, const std::string& kernel);
// The same for bytes already read (`path` only names them in the report).
std::string KernelSignatureReportJson(const std::vector<uint8_t>& bytes, const std::string& path,
                                      const std::string& kernel);

}  // namespace qel_profiling

#endif  // QEL_SRC_KERNEL_SIGNATURE_H_
