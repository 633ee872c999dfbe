/*
 * The C functions behind the kernel SDK (qel_sim/kernel.h). The simulated device runtime
 * (libqel_sim_runtime.so) defines them; a kernel object leaves them undefined and the dynamic loader
 * binds them to the runtime when the object is registered. Kernel sources use qel_sim/kernel.h,
 * not these.
 *
 * Called from a block thread of a launch they act on that block; called from any other thread they
 * act on the thread's own pretend block (block 0 of 1 unless qelSimSetHostBlock says otherwise).
 */
#ifndef QEL_SIM_KERNEL_ABI_H_
#define QEL_SIM_KERNEL_ABI_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t qelSimBlockIdx(void);
uint32_t qelSimBlockNum(void);

/* Waits until every block of the launch has arrived. When that can never happen (a block failed or
 * returned), the waiting blocks end with an error instead. Outside a launch it returns at once. */
void qelSimSyncAll(void);

/* Ends the block with an error naming `why`. Outside a launch it prints `why` and aborts. */
void qelSimTrap(const char* why) __attribute__((noreturn));

/* The print workspace layout: what qelSimPrintInit and qelSimPrintRecord write and the printf
 * analysis reads. Each block's core region starts with a core head; record slots follow it. A
 * record is a record head, the format string, then per argument an argument head and its data;
 * the format and each argument's data are padded to QEL_SIM_PRINT_PAD_BYTES. Head words are 64-bit
 * little-endian words, counted from the start of their head. */
enum {
    QEL_SIM_PRINT_CORE_HEAD_BYTES = 64,
    QEL_SIM_PRINT_HEAD_BYTES = 32, /* a record head, and an argument head */
    QEL_SIM_PRINT_PAD_BYTES = 32,
    QEL_SIM_PRINT_CORE_MAGIC = 0x6844,   /* core head word 0 */
    QEL_SIM_PRINT_RECORD_MAGIC = 0x6845, /* record head word 0 */
    QEL_SIM_PRINT_ARG_TAG = 0x111        /* argument head word 2 */
};
/* Words of a core head. Once the slots have wrapped, the offsets of the oldest record held and of the
 * next record are equal. Word 7 is reserved (0). */
enum {
    QEL_SIM_PRINT_CORE_WORD_MAGIC = 0,
    QEL_SIM_PRINT_CORE_WORD_REGION_BYTES = 1,
    QEL_SIM_PRINT_CORE_WORD_DISCARDED = 2,   /* records overwritten */
    QEL_SIM_PRINT_CORE_WORD_SLOT_BYTES = 3,
    QEL_SIM_PRINT_CORE_WORD_FIRST_OFFSET = 4, /* of the oldest record held, into the slots */
    QEL_SIM_PRINT_CORE_WORD_LAST_OFFSET = 5,  /* where the next record goes */
    QEL_SIM_PRINT_CORE_WORD_PRINTED = 6       /* records printed in all */
};
/* Words of a record head (the rest reserved, 0). */
enum {
    QEL_SIM_PRINT_RECORD_WORD_MAGIC = 0,
    QEL_SIM_PRINT_RECORD_WORD_FORMAT_BYTES = 1,
    QEL_SIM_PRINT_RECORD_WORD_ARG_COUNT = 2
};
/* Words of an argument head (the rest reserved, 0). */
enum { QEL_SIM_PRINT_ARG_WORD_TYPE = 0, QEL_SIM_PRINT_ARG_WORD_DATA_BYTES = 1, QEL_SIM_PRINT_ARG_WORD_TAG = 2 };

/* Element type codes of printf arguments, in the printf analysis's own order (its DATA_TYPE). These
 * are not the dtype codes of a case (QEL_DTYPE_* of qel_profiling_dtypes.h, whose print type
 * column gives each type's number here): the two orders differ, so the names differ too. */
enum QelSimPrintType {
    QEL_SIM_PRINT_U8 = 0,
    QEL_SIM_PRINT_I8 = 1,
    QEL_SIM_PRINT_U16 = 2,
    QEL_SIM_PRINT_I16 = 3,
    QEL_SIM_PRINT_F16 = 4,
    QEL_SIM_PRINT_U32 = 5,
    QEL_SIM_PRINT_I32 = 6,
    QEL_SIM_PRINT_F32 = 7,
    QEL_SIM_PRINT_U64 = 8,
    QEL_SIM_PRINT_I64 = 9,
    QEL_SIM_PRINT_TYPE_COUNT = 10 /* the codes written are below it */
};

/* One printf argument: `byteLength` bytes of elements of type `typeCode` at `data`. */
typedef struct {
    uint32_t typeCode;
    uint32_t reserved;
    const void* data;
    uint64_t byteLength;
} QelSimPrintArg;

/* Lays out this block's core region of a print workspace of `workspaceBytes` bytes at
 * `printWorkspace`, with record slots of `slotBytes`. Returns 0. On bad values (slot size not a
 * multiple of 8 or below 32, a region that holds no slot, a workspace outside device memory) a block
 * thread traps; another thread gets a message on standard error and a non-zero status. */
int32_t qelSimPrintInit(void* printWorkspace, uint32_t workspaceBytes, uint32_t slotBytes);

/* Writes one record into this block's next slot: the first `formatLength` bytes of `format`, then
 * the arguments that fit. Returns 0; before qelSimPrintInit it behaves like a failed PrintInit. */
int32_t qelSimPrintRecord(const char* format, uint64_t formatLength, const QelSimPrintArg* args,
                          uint32_t argCount);

/* ---- Kernel signatures ---------------------------------------------------------------------------
 * QEL_KERNEL_PARAMS(name) (qel_sim/kernel.h) exports two read-only constants with C linkage, listed
 * in the object's dynamic symbols, so that the device runtime (after loading) and a tool (from the
 * file, without loading) know what each argument-block slot of the kernel is:
 *   qel_sim_param_count_<name>   uint32_t, the number of parameters (one per slot)
 *   qel_sim_signature_<name>     a QelSimSignatureHeader followed by `count` QelSimParamRecord,
 *                                one per parameter in order; the symbol's size is exactly that
 * Every field is a little-endian uint32_t and nothing is a pointer, so the bytes in the file need no
 * relocation and read the same in the file as in memory. A reader refuses a magic or version it
 * does not know, a record size other than its own, a count above 128 or other than the parameter
 * count, a size that is not header + count records, and any field outside the values below
 * (qel_sim/signature.h is that reader). */
#define QEL_SIM_PARAM_COUNT_SYMBOL(name) qel_sim_param_count_##name
#define QEL_SIM_SIGNATURE_SYMBOL(name) qel_sim_signature_##name
/* The names' prefixes as strings, for readers that look a kernel's constants up by name: the same
 * tokens with an empty name, so that the two forms cannot drift apart. */
#define QEL_SIM_STRINGIFY_(x) #x
#define QEL_SIM_STRINGIFY(x) QEL_SIM_STRINGIFY_(x)
#define QEL_SIM_PARAM_COUNT_SYMBOL_PREFIX QEL_SIM_STRINGIFY(QEL_SIM_PARAM_COUNT_SYMBOL())
#define QEL_SIM_SIGNATURE_SYMBOL_PREFIX QEL_SIM_STRINGIFY(QEL_SIM_SIGNATURE_SYMBOL())

enum {
    QEL_SIM_SIGNATURE_MAGIC = 0x47495351, /* the bytes "QSIG" */
    QEL_SIM_SIGNATURE_VERSION = 1,
    QEL_SIM_SIGNATURE_MAX_PARAMS = 128,
};

/* Element types of pointer parameters and packed scalars. 0 to 9 are the case configuration's
 * dtype codes, in its order; 10 to 13 are pointees that say nothing about the elements, so a
 * buffer of any dtype fits them. */
enum {
    QEL_SIM_ELEMENT_UINT8 = 0,
    QEL_SIM_ELEMENT_INT8 = 1,
    QEL_SIM_ELEMENT_UINT16 = 2,
    QEL_SIM_ELEMENT_INT16 = 3,
    QEL_SIM_ELEMENT_UINT32 = 4,
    QEL_SIM_ELEMENT_INT32 = 5,
    QEL_SIM_ELEMENT_UINT64 = 6,
    QEL_SIM_ELEMENT_INT64 = 7,
    QEL_SIM_ELEMENT_FLOAT16 = 8,
    QEL_SIM_ELEMENT_FLOAT32 = 9,
    QEL_SIM_ELEMENT_BYTES = 10, /* uint8_t (unsigned char): bytes of any type, as kernels always took them */
    QEL_SIM_ELEMENT_VOID = 11,  /* void */
    QEL_SIM_ELEMENT_CHAR = 12,  /* char */
    QEL_SIM_ELEMENT_OTHER = 13, /* a type of the kernel's own (a struct, double, a pointer, ...) */
    QEL_SIM_ELEMENT_NONE = 255, /* the field does not apply */
};

/* What a parameter is (QelSimParamRecord.role). 0 is no role: a zeroed record is refused. */
enum {
    QEL_SIM_PARAM_INTEGER = 1,   /* a 64-bit integer or enum: the slot's bits as they are;
                                    element UINT64 or INT64 */
    QEL_SIM_PARAM_POINTER = 2,   /* a pointer to `element`; flags may hold QEL_SIM_PARAM_CONST */
    QEL_SIM_PARAM_WORKSPACE = 3, /* qel_sim::Workspace, the address of one of the case's workspaces */
    QEL_SIM_PARAM_SCALARS = 4,   /* qel_sim::Scalars<...>: scalarCount packed scalars */
};

/* QelSimParamRecord.flags */
enum {
    QEL_SIM_PARAM_CONST = 1, /* a pointer to const: the kernel only reads through it */
};

typedef struct {
    uint32_t magic;       /* QEL_SIM_SIGNATURE_MAGIC */
    uint32_t version;     /* QEL_SIM_SIGNATURE_VERSION */
    uint32_t recordBytes; /* sizeof(QelSimParamRecord), 24 */
    uint32_t count;       /* records that follow, 0 to QEL_SIM_SIGNATURE_MAX_PARAMS */
} QelSimSignatureHeader;

typedef struct {
    uint32_t role;           /* QEL_SIM_PARAM_* */
    uint32_t element;        /* POINTER: the pointee; INTEGER: UINT64 or INT64; otherwise NONE */
    uint32_t flags;          /* POINTER: QEL_SIM_PARAM_CONST or 0; otherwise 0 */
    uint32_t scalarCount;    /* SCALARS: 1 or 2; otherwise 0 */
    uint32_t scalarTypes[2]; /* SCALARS: the element types (0 to 9) of the scalar at byte offset 0
                                of the slot and of the one at offset 4; NONE where there is none. A
                                64-bit scalar fills the slot and comes alone. */
} QelSimParamRecord;

#ifdef __cplusplus
}
#endif

#endif /* QEL_SIM_KERNEL_ABI_H_ */
