// The reader of a kernel's signature, the constant qel_sim_signature_<name> that QEL_KERNEL_PARAMS
// exports (layout in qel_sim/kernel_abi.h). Header-only C++17, for the programs that read what a
// kernel declares: the device runtime (from the loaded object) and the library's report of a
// kernel object file. It reads only the bytes it is given and trusts none of them.
#ifndef QEL_SIM_SIGNATURE_H_
#define QEL_SIM_SIGNATURE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel_sim/kernel_abi.h"

namespace qel_sim {
namespace signature {

// The C spelling of each element type, by code (QEL_SIM_ELEMENT_*), as a kernel writes it.
inline const char* ElementCName(uint32_t element)
{
    switch (element) {
        case QEL_SIM_ELEMENT_UINT8:
            return "uint8_t";
        case QEL_SIM_ELEMENT_INT8:
            return "int8_t";
        case QEL_SIM_ELEMENT_UINT16:
            return "uint16_t";
        case QEL_SIM_ELEMENT_INT16:
            return "int16_t";
        case QEL_SIM_ELEMENT_UINT32:
            return "uint32_t";
        case QEL_SIM_ELEMENT_INT32:
            return "int32_t";
        case QEL_SIM_ELEMENT_UINT64:
            return "uint64_t";
        case QEL_SIM_ELEMENT_INT64:
            return "int64_t";
        case QEL_SIM_ELEMENT_FLOAT16:
            return "qel_sim::Half";
        case QEL_SIM_ELEMENT_FLOAT32:
            return "float";
        case QEL_SIM_ELEMENT_BYTES:
            return "uint8_t";
        case QEL_SIM_ELEMENT_VOID:
            return "void";
        case QEL_SIM_ELEMENT_CHAR:
            return "char";
        case QEL_SIM_ELEMENT_OTHER:
            return "(a type of the kernel's own)";
        default:
            return nullptr;
    }
}

// The role's name in reports: "integer", "pointer", "workspace", "scalars"; null for no role.
inline const char* RoleName(uint32_t role)
{
    switch (role) {
        case QEL_SIM_PARAM_INTEGER:
            return "integer";
        case QEL_SIM_PARAM_POINTER:
            return "pointer";
        case QEL_SIM_PARAM_WORKSPACE:
            return "workspace";
        case QEL_SIM_PARAM_SCALARS:
            return "scalars";
        default:
            return nullptr;
    }
}

// Whether the element type names elements (0 to 9), so that a buffer's dtype can be held to it.
constexpr bool IsTypedElement(uint32_t element)
{
    return element <= QEL_SIM_ELEMENT_FLOAT32;
}

// Bytes of one element of a typed element type (0 for the others).
constexpr uint32_t ElementBytes(uint32_t element)
{
    switch (element) {
        case QEL_SIM_ELEMENT_UINT8:
        case QEL_SIM_ELEMENT_INT8:
            return 1;
        case QEL_SIM_ELEMENT_UINT16:
        case QEL_SIM_ELEMENT_INT16:
        case QEL_SIM_ELEMENT_FLOAT16:
            return 2;
        case QEL_SIM_ELEMENT_UINT32:
        case QEL_SIM_ELEMENT_INT32:
        case QEL_SIM_ELEMENT_FLOAT32:
            return 4;
        case QEL_SIM_ELEMENT_UINT64:
        case QEL_SIM_ELEMENT_INT64:
            return 8;
        default:
            return 0;
    }
}

// The parameter's C type as a kernel declares it: "const float*", "qel_sim::Workspace",
// "qel_sim::Scalars<uint32_t, float>", "uint64_t". The record must be one Decode accepted.
inline std::string CType(const QelSimParamRecord& p)
{
    const auto name = [](uint32_t element) {
        const char* text = ElementCName(element);
        return std::string(text != nullptr ? text : "?");
    };
    switch (p.role) {
        case QEL_SIM_PARAM_INTEGER:
            return name(p.element);
        case QEL_SIM_PARAM_POINTER:
            return ((p.flags & QEL_SIM_PARAM_CONST) != 0 ? "const " : "") + name(p.element) + "*";
        case QEL_SIM_PARAM_WORKSPACE:
            return "qel_sim::Workspace";
        case QEL_SIM_PARAM_SCALARS: {
            std::string text = "qel_sim::Scalars<" + name(p.scalarTypes[0]);
            if (p.scalarCount == 2) {
                text += ", " + name(p.scalarTypes[1]);
            }
            return text + ">";
        }
        default:
            return "?";
    }
}

// Whether a buffer's device address fits the parameter: a pointer or a workspace.
inline bool TakesAddress(const QelSimParamRecord& p)
{
    return p.role == QEL_SIM_PARAM_POINTER || p.role == QEL_SIM_PARAM_WORKSPACE;
}

// Whether the kernel may write the buffer the parameter receives.
inline bool Writable(const QelSimParamRecord& p)
{
    return p.role == QEL_SIM_PARAM_WORKSPACE ||
           (p.role == QEL_SIM_PARAM_POINTER && (p.flags & QEL_SIM_PARAM_CONST) == 0);
}

namespace detail {

inline std::string RecordProblem(const QelSimParamRecord& p)
{
    const uint32_t none = QEL_SIM_ELEMENT_NONE;
    const bool noScalars = p.scalarCount == 0 && p.scalarTypes[0] == none && p.scalarTypes[1] == none;
    switch (p.role) {
        case QEL_SIM_PARAM_INTEGER:
            if (p.element != QEL_SIM_ELEMENT_UINT64 && p.element != QEL_SIM_ELEMENT_INT64) {
                return "an integer of element type " + std::to_string(p.element) + " (uint64 or int64 expected)";
            }
            return p.flags == 0 && noScalars ? "" : "an integer with pointer flags or scalar types";
        case QEL_SIM_PARAM_POINTER:
            if (ElementCName(p.element) == nullptr) {
                return "a pointer to the unknown element type " + std::to_string(p.element);
            }
            if ((p.flags & ~uint32_t{QEL_SIM_PARAM_CONST}) != 0) {
                return "a pointer with the unknown flags " + std::to_string(p.flags);
            }
            return noScalars ? "" : "a pointer with scalar types";
        case QEL_SIM_PARAM_WORKSPACE:
            return p.element == none && p.flags == 0 && noScalars ? "" : "a workspace with an element type, flags "
                                                                          "or scalar types";
        case QEL_SIM_PARAM_SCALARS: {
            if (p.element != none || p.flags != 0) {
                return "a scalar slot with an element type or flags";
            }
            if (p.scalarCount < 1 || p.scalarCount > 2) {
                return "a scalar slot of " + std::to_string(p.scalarCount) + " scalars (1 or 2 expected)";
            }
            for (uint32_t k = 0; k < 2; ++k) {
                const uint32_t t = p.scalarTypes[k];
                if (k < p.scalarCount ? !IsTypedElement(t) : t != none) {
                    return "a scalar slot whose scalar " + std::to_string(k) + " has the type code " +
                           std::to_string(t);
                }
            }
            if (p.scalarCount == 2 && (ElementBytes(p.scalarTypes[0]) > 4 || ElementBytes(p.scalarTypes[1]) > 4)) {
                return "a scalar slot that shares a 64-bit scalar with another";
            }
            return "";
        }
        default:
            return "the unknown role " + std::to_string(p.role);  // RoleName has no name for it
    }
}

inline uint32_t Word(const unsigned char* at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace detail

// Reads the `size` bytes of a signature constant. On success fills *params with one record per
// parameter and returns true; otherwise returns false with *why saying what is wrong ("the
// signature has version 2; this reader reads version 1") and *params empty. A record is accepted
// only with the values kernel_abi.h lists for its role, so that every accepted record is one the
// SDK could have written.
inline bool Decode(const void* bytes, size_t size, std::vector<QelSimParamRecord>* params, std::string* why)
{
    params->clear();
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    const size_t headerBytes = sizeof(QelSimSignatureHeader);
    const size_t recordBytes = sizeof(QelSimParamRecord);
    if (b == nullptr || size < headerBytes) {
        *why = "the signature holds " + std::to_string(size) + " bytes, less than its " +
               std::to_string(headerBytes) + "-byte header";
        return false;
    }
    const uint32_t magic = detail::Word(b);
    const uint32_t version = detail::Word(b + 4);
    const uint32_t declaredRecordBytes = detail::Word(b + 8);
    const uint32_t count = detail::Word(b + 12);
    if (magic != QEL_SIM_SIGNATURE_MAGIC) {
        *why = "the signature does not start with its magic";
        return false;
    }
    if (version != QEL_SIM_SIGNATURE_VERSION) {
        *why = "the signature has version " + std::to_string(version) + "; this reader reads version " +
               std::to_string(QEL_SIM_SIGNATURE_VERSION);
        return false;
    }
    if (declaredRecordBytes != recordBytes) {
        *why = "the signature's records are " + std::to_string(declaredRecordBytes) + " bytes, not " +
               std::to_string(recordBytes);
        return false;
    }
    if (count > QEL_SIM_SIGNATURE_MAX_PARAMS) {
        *why = "the signature lists " + std::to_string(count) + " parameters, more than the " +
               std::to_string(QEL_SIM_SIGNATURE_MAX_PARAMS) + " slots of an argument block";
        return false;
    }
    if (size != headerBytes + count * recordBytes) {
        *why = "the signature of " + std::to_string(count) + " parameters is " + std::to_string(size) +
               " bytes, not " + std::to_string(headerBytes + count * recordBytes);
        return false;
    }
    std::vector<QelSimParamRecord> out(count);
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* at = b + headerBytes + i * recordBytes;
        QelSimParamRecord& p = out[i];
        p.role = detail::Word(at);
        p.element = detail::Word(at + 4);
        p.flags = detail::Word(at + 8);
        p.scalarCount = detail::Word(at + 12);
        p.scalarTypes[0] = detail::Word(at + 16);
        p.scalarTypes[1] = detail::Word(at + 20);
        const std::string problem = detail::RecordProblem(p);
        if (!problem.empty()) {
            *why = "parameter " + std::to_string(i) + " of the signature is " + problem;
            return false;
        }
    }
    params->swap(out);
    return true;
}

}  // namespace signature
}  // namespace qel_sim

#endif  // QEL_SIM_SIGNATURE_H_
