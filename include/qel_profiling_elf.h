/*
 * The library's reader of kernel objects' ELF header and dynamic symbols, from the object's bytes
 * in memory and without loading it: the one reader behind QelKernelSignatureReport, for hosts that
 * need more of an object than what its kernel declares (qel check: the object's type and machine,
 * whether it exports the kernel function). Usable from C and C++; the functions never throw, keep
 * no state and read only inside the bytes they are given, in arithmetic that cannot wrap.
 *
 * Only 64-bit little-endian objects are read past their identification. The dynamic symbol table
 * is the first SHT_DYNSYM section; every SHT_DYNSYM section must lie in the file with its string
 * table, and tables of more than QEL_ELF_MAX_SYMBOLS entries are refused. A symbol's name must end
 * with a zero inside the string table (one that runs off it has no name).
 */
#ifndef QEL_PROFILING_ELF_H_
#define QEL_PROFILING_ELF_H_

#include <stdint.h>

#include "qel_profiling.h"

#define QEL_ELF_MAX_SYMBOLS (1u << 20)

#ifdef __cplusplus
extern "C" {
#endif

/* What QelElfOpen found; every status but QEL_ELF_OK is a refusal. */
typedef enum QelElfStatus {
    QEL_ELF_OK = 0,
    QEL_ELF_NOT_ELF = 1,                 /* fewer than 20 bytes, or no ELF magic */
    QEL_ELF_NOT_64_BIT = 2,              /* the identification's class is not ELFCLASS64 */
    QEL_ELF_NOT_LITTLE_ENDIAN = 3,       /* its data encoding is not ELFDATA2LSB */
    QEL_ELF_HEADER_CUT_SHORT = 4,        /* fewer than the 64 bytes of the ELF header */
    QEL_ELF_SECTION_HEADERS_OUTSIDE = 5, /* entry size other than 64, or past the file's end */
    QEL_ELF_SYMBOL_TABLE_OUTSIDE = 6,    /* a SHT_DYNSYM section: entry size other than 24, past
                                            the file's end, too many entries, or no such string
                                            table section */
    QEL_ELF_STRING_TABLE_OUTSIDE = 7     /* its string table has no file bytes or lies past the end */
} QelElfStatus;

/* An object as QelElfOpen read it; the bytes must stay where they are while it is used. */
typedef struct QelElfObject {
    const uint8_t* bytes;
    uint64_t size;
    uint16_t type;      /* e_type (3: a shared object); set once the identification is read */
    uint16_t machine;   /* e_machine (62: x86-64, 183: aarch64); likewise */
    uint64_t sections;  /* section headers (0: none, and so no symbols) */
    uint64_t sectionHeaders; /* their file offset */
    int hasDynamicSymbols;   /* 1 when a SHT_DYNSYM section is there */
    uint64_t symbols;        /* the entries of the dynamic symbol table (0 without one) */
    uint64_t symbolTable;    /* its file offset */
    uint64_t stringTable;    /* the file offset of its string table */
    uint64_t stringBytes;    /* and its size */
} QelElfObject;

/* One entry of the dynamic symbol table. */
typedef struct QelElfSymbol {
    const char* name;  /* into the object's bytes, zero-terminated there */
    uint64_t nameBytes;
    uint8_t type;      /* STT_*: 1 an object, 2 a function */
    uint16_t section;  /* st_shndx: 0 when undefined */
    uint64_t value;
    uint64_t size;
} QelElfSymbol;

/* Reads the header and finds the dynamic symbol table of the `size` bytes at `bytes`. Returns a
 * QelElfStatus; `object` is filled as far as it was read (type and machine from the
 * identification on). */
QEL_EXPORT int QelElfOpen(const void* bytes, uint64_t size, QelElfObject* object);

/* Entry `index` (0 to object->symbols - 1) of the dynamic symbol table. Returns 1 when it has a
 * name (not empty, zero-terminated inside the string table), 0 when not or past the table (the
 * other members are filled all the same inside it). */
QEL_EXPORT int QelElfSymbolAt(const QelElfObject* object, uint64_t index, QelElfSymbol* symbol);

/* The file offset of the `count` bytes at virtual address `address`, from the first allocated
 * section with file bytes whose addresses hold all of them: 1 and *offset when they lie in the
 * file there, else 0. */
QEL_EXPORT int QelElfAddressBytes(const QelElfObject* object, uint64_t address, uint64_t count, uint64_t* offset);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QEL_PROFILING_ELF_H_ */
