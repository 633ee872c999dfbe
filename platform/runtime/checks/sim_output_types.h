// QEL_SIM_OUTPUT_TYPES: what the outputs of a case hold, for the order check's comparison in elements
// and within a tolerance (sim_output_types.cpp). A tool that knows them (qel run, from the case's
// .expect.json) sets it:
//
//   QEL_SIM_OUTPUT_TYPES=0:float32:rtol=1e-06:atol=0,1:int32
//
// one entry per output: its index, its element type (a name of qel_sim/printf_format.h's table) and
// optionally rtol, atol (numbers >= 0) and ulp (a whole number, float types only).
#ifndef QEL_PLATFORM_RUNTIME_CHECKS_SIM_OUTPUT_TYPES_H_
#define QEL_PLATFORM_RUNTIME_CHECKS_SIM_OUTPUT_TYPES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qel_sim {

struct OutputType {
    uint32_t output = 0;  // the output's index among the case's outputs
    uint32_t type = 0;    // QEL_SIM_PRINT_* element type
    double rtol = 0;
    double atol = 0;
    bool hasUlp = false;
    uint64_t ulp = 0;
    // The type is the one the kernel's signature declares for the output's parameter, with no
    // tolerance known: elements are compared exactly, but float results that differ only in
    // rounding are said, not failed, as for an output of no known type.
    bool fromSignature = false;
};

// Parses the setting's text; false with *why set for the first entry that cannot be read (the
// entries before it are in *types).
bool ParseOutputTypes(const std::string& text, std::vector<OutputType>* types, std::string* why);

// The QEL_SIM_PRINT_* element type of a signature's element code (QEL_SIM_ELEMENT_*); false for a
// pointee that says nothing of its elements (uint8_t as bytes, void, char, a type of the kernel's own).
bool OutputTypeOfElement(uint32_t element, uint32_t* type);

// The setting as read with the other switches (caller holds the state lock).
std::vector<OutputType> LaunchOutputTypes();

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_CHECKS_SIM_OUTPUT_TYPES_H_
