// The ten element types of a case's tensors and outputs, by the dtype code the case configuration
// gives them: the library's one table of them (the expected-outputs reader and writer, the output
// comparison and the run report take their names, sizes and kinds from here).
#ifndef QEL_SRC_ELEMENT_TYPES_H_
#define QEL_SRC_ELEMENT_TYPES_H_

#include <cstdint>
#include <iterator>
#include <string>

namespace qel_profiling {

enum class ElementKind { UNSIGNED, SIGNED, FLOAT };

struct ElementType {
    const char* name;
    uint32_t bytes;
    ElementKind kind;
    bool isFloat() const { return kind == ElementKind::FLOAT; }
};

// Indexed by dtype code.
inline constexpr ElementType ELEMENT_TYPES[] = {
    {"uint8", 1, ElementKind::UNSIGNED},  {"int8", 1, ElementKind::SIGNED},   {"uint16", 2, ElementKind::UNSIGNED},
    {"int16", 2, ElementKind::SIGNED},    {"uint32", 4, ElementKind::UNSIGNED}, {"int32", 4, ElementKind::SIGNED},
    {"uint64", 8, ElementKind::UNSIGNED}, {"int64", 8, ElementKind::SIGNED},  {"float16", 2, ElementKind::FLOAT},
    {"float32", 4, ElementKind::FLOAT},
};
inline constexpr uint32_t ELEMENT_TYPE_COUNT = static_cast<uint32_t>(std::size(ELEMENT_TYPES));

// By name ("float32") or by code as decimal text ("9"); -1 when neither.
inline int FindElementType(const std::string& nameOrCode)
{
    for (uint32_t code = 0; code < ELEMENT_TYPE_COUNT; ++code) {
        if (nameOrCode == ELEMENT_TYPES[code].name || nameOrCode == std::to_string(code)) {
            return static_cast<int>(code);
        }
    }
    return -1;
}

// "uint8, int8, ..., float32", for messages.
inline std::string ElementTypeNames()
{
    std::string names;
    for (const ElementType& t : ELEMENT_TYPES) {
        names += (names.empty() ? "" : ", ") + std::string(t.name);
    }
    return names;
}

}  // namespace qel_profiling

#endif  // QEL_SRC_ELEMENT_TYPES_H_
