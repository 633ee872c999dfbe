/*
 * Source lines of kernel objects, read from the object's own debug information (DWARF) with
 * elfutils' libdw, and its symbol table where there is none (sim_source_lines.cpp).
 *
 * Built as a module of its own (qel_sim_source_lines.so, next to the runtime library), which only
 * the host loads, and only when a reason names kernel code: the device process and the load probe
 * stay without libdw and the libraries it brings. The runtime reaches it with dlopen
 * (object/sim_debug_info.cpp); a runtime without it names code by its offset in the object.
 */
#ifndef QEL_PLATFORM_RUNTIME_OBJECT_SIM_SOURCE_LINES_H_
#define QEL_PLATFORM_RUNTIME_OBJECT_SIM_SOURCE_LINES_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the ELF object in [bytes, bytes + size) for naming its code. The bytes are the caller's
 * private copy, kept until qelSimSourceClose: libelf may write into them (a private mapping of the
 * object's file will do). Null when they are no ELF object. */
void* qelSimSourceOpen(void* bytes, size_t size);

/* Writes what names the code at `address` (as the object was linked) into out (at most outBytes,
 * with its terminating 0): "conv.cpp:41 in conv1d", with "..., inlined at conv.cpp:41 in conv1d"
 * for code inlined there; without debug information the function and the offset in it,
 * "conv1d+0x1c". With ownCodeOnly, the innermost levels that lie in the kernel SDK's headers (a
 * qel_sim/ folder: Trap, the atomics) are left out, so that the kernel's own line is named, and
 * nothing is written when every level is the SDK's (or the object has no debug information).
 * Returns the length written, 0 when nothing names the address. */
size_t qelSimSourceDescribe(void* source, uint64_t address, int ownCodeOnly, char* out, size_t outBytes);

void qelSimSourceClose(void* source);

#ifdef __cplusplus
}
#endif

#endif /* QEL_PLATFORM_RUNTIME_OBJECT_SIM_SOURCE_LINES_H_ */
