/*
 * qel_profiling: run one compiled accelerator kernel (a "case" under ./kernel_meta/), stage its
 * inputs on the device, launch it, write its outputs and decode the printf records it wrote.
 *
 * This is the library's whole public surface. Every function here has C linkage. The functions
 * that run or analyse a case report failures by throwing dmlc::Error (a C++ exception whose what()
 * is the full fatal text); they are meant for C++ callers. Callers that cannot catch a C++
 * exception (C, Python through ctypes) use the *NoThrow entry points and PrintAnalysisValueForPython,
 * which return a status and keep the last fatal text for QelLastError().
 *
 * Runs must not overlap within a process: the launch layer keeps its run state in process-wide
 * globals. Runs of one case in one directory by different processes wait for each other (see
 * QelLockCase).
 */
#ifndef QEL_PROFILING_H_
#define QEL_PROFILING_H_

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define QEL_EXPORT
#else
#define QEL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Case runner: parse ./kernel_meta/{kernelName}.cfg and its data files, run the case, decode its
 * printf records when asked, write the output files. Throws dmlc::Error on any failure. */
QEL_EXPORT void RunKernel(const char* kernelName);

/* Staging interface of the launch layer. Each list-taking call replaces its list with copies of
 * the `count` elements; only the flow-table data pointers are stored, not the bytes behind them. */
QEL_EXPORT void BuildBinPath(const char* binPath);
QEL_EXPORT void SaveTensorVarList(const uint32_t* list, uint32_t count);
QEL_EXPORT void SaveInputScalarValue(const uint32_t* list, uint32_t count);
QEL_EXPORT void SaveInputScalarValueUint(const uint64_t* list, uint32_t count);
QEL_EXPORT void SaveInputScalarValueInt(const int64_t* list, uint32_t count);
QEL_EXPORT void SaveInputScalarValueDouble(const double* list, uint32_t count);
QEL_EXPORT void SaveFtValue(const uint32_t* list, uint32_t count);
QEL_EXPORT void SaveFtValueUint(const uint64_t* list, uint32_t count);
QEL_EXPORT void SaveFtValueInt(const int64_t* list, uint32_t count);
QEL_EXPORT void SaveFtValueDouble(const double* list, uint32_t count);
QEL_EXPORT void SaveFlowTableTensor(uint32_t count, const uint64_t* tableSizes, void* const* tableData);
QEL_EXPORT void SaveOutputNeedInitList(const uint32_t* list, uint32_t count);
QEL_EXPORT void SaveEnableL2(bool enable);
QEL_EXPORT void SaveCoreTypeInfo(bool isVectorCore);
QEL_EXPORT void SaveDumpPrintInfo(bool needDumpPrint, uint32_t printSpaceIndex);

/* Runs the staged case: ioNum[0] tensor inputs, ioNum[1] outputs. Leaves the run state clean on
 * return, on success and on failure. Throws dmlc::Error on failure. */
QEL_EXPORT void InitAndReadAndExecute(const uint64_t* inputDataSize, const uint64_t* outputDataSize,
                                      const uint32_t* ioNum, const void* const* inputData,
                                      void* const* outputData);

/* Printf analysis for hosts that pass C strings. Never throws: on failure it writes the full fatal
 * text to standard error, keeps it for QelLastError() and returns 1; on success it returns 0. */
QEL_EXPORT int PrintAnalysisValueForPython(const char* kernelName, const char* printfFilePath,
                                           bool isPrintfToScreen);

/* Non-throwing forms of RunKernel and InitAndReadAndExecute: 0 on success, 1 on failure, with the
 * fatal text kept for QelLastError(). */
QEL_EXPORT int RunKernelNoThrow(const char* kernelName);
QEL_EXPORT int InitAndReadAndExecuteNoThrow(const uint64_t* inputDataSize, const uint64_t* outputDataSize,
                                            const uint32_t* ioNum, const void* const* inputData,
                                            void* const* outputData);

/* Serialises runs of case `kernelName` in the working directory between processes: an advisory
 * flock on ./{name}_workspace.data.lock ({name}: the part of kernelName after its last '/'), beside
 * the print workspace dump that such runs share. When another process holds it, one line on
 * standard error says so and the call waits. RunKernel holds it for its whole run; a host that
 * stages a case itself takes it around its staging, run and analysis. Re-entrant within a process
 * (levels are counted; the last QelUnlockCase releases it), so it does not keep threads of one
 * process apart. A child made by fork does not inherit the levels: it waits like any process. The
 * lock file is opened close-on-exec and removed by the holder as it lets go.
 * In a directory that cannot hold the lock file nothing is locked. QelLockCase returns 0, or 1
 * for a null or empty name; QelUnlockCase returns 0, or 1 when this process does not hold the
 * lock. Call both from the same working directory. */
QEL_EXPORT int QelLockCase(const char* kernelName);
QEL_EXPORT int QelUnlockCase(const char* kernelName);

/* Writes `size` bytes of `data` to `path` as the library writes its result files, so that hosts
 * writing outputs themselves keep the same promise: a missing or regular target is written to a
 * new file beside it (its mode and, where allowed, owner kept) and renamed over it once
 * complete, so a reader finds the previous content or the whole new one, and temporary files that
 * killed writers left beside the same target are removed; any other target (a
 * device, a FIFO, a symbolic link) is written in place. Returns 0; 1 when the target cannot be
 * opened (nothing is changed), 2 when a write, the close or the rename failed (a target written
 * in place may be cut); errno tells why. Never throws. */
QEL_EXPORT int QelWriteWholeFile(const char* path, const void* data, uint64_t size);

/* The fatal text of the last failed non-throwing call on this thread ("" when none). The pointer
 * stays valid until the next non-throwing call on the same thread. */
QEL_EXPORT const char* QelLastError(void);

/* The parts of that same failure, same lifetime rule as QelLastError():
 *   QelLastErrorMessage  the fatal message alone: no date, source position or stack trace ("")
 *   QelLastErrorFile     base name of the source file that raised it ("run_model.cpp"; "" when none)
 *   QelLastErrorLine     its line (0 when none)
 *   QelLastErrorCall     the runtime call's text when a runtime call failed, as quoted in the
 *                        message ("rtMalloc(&ptr, size, RT_MEMORY_HBM, KPE)"); "" otherwise
 *   QelLastErrorStatus   that call's status (0 when none)
 *   QelLastErrorReason   the device runtime's own explanation of that call's failure, read right
 *                        after the call, before the cleanup's runtime calls ("block 1 of 2 memory
 *                        fault (SIGSEGV) at null, a write"; "injected by QEL_SIM_FAIL=rtMalloc:2");
 *                        "" when no runtime call failed or the runtime explains nothing
 *   QelLastErrorStatusName  the runtime's name of that status ("KERNEL_FAULT"); "" likewise
 * The reason and the status name come from optional functions of the runtime (the simulated
 * device's qelSimLastFailure and qelSimStatusName), looked up when a call fails: a runtime without
 * them gives "". The fatal text and message stay exactly as they are without them. */
QEL_EXPORT const char* QelLastErrorMessage(void);
QEL_EXPORT const char* QelLastErrorFile(void);
QEL_EXPORT int QelLastErrorLine(void);
QEL_EXPORT const char* QelLastErrorCall(void);
QEL_EXPORT int64_t QelLastErrorStatus(void);
QEL_EXPORT const char* QelLastErrorReason(void);
QEL_EXPORT const char* QelLastErrorStatusName(void);

/* The time limit of the launches (and kernel object loads, whose constructors run code) of the runs
 * that follow in this process, in whole seconds: 0 for no limit, a negative value for the runtime's
 * own default again (QEL_SIM_TIMEOUT on the simulated device). Set through an optional control of
 * the runtime (qelSimSetTimeout), looked up at run time. Returns 0 when the runtime took the limit,
 * 1 when it has no such control (a real runtime) or refused the value; nothing changes then. Other
 * settings of the runtime (its trace, profile, QEL_SIM_FAIL counters) are left as they are. */
QEL_EXPORT int QelSetLaunchTimeout(int64_t seconds);

/* The largest byte size of one tensor input, flow table or output that a run stages, the same
 * for all of them: every such buffer is zero-filled or copied on the host through the
 * bounds-checked functions, which take at most this many bytes (2147483647). Larger ones are refused
 * before anything is read or staged. */
QEL_EXPORT uint64_t QelMaxStagedBytes(void);

/* What the case reader finds in ./kernel_meta/{kernelName}.cfg (relative to the current
 * directory), as a JSON document (UTF-8; bytes of the file that are not UTF-8 appear as the code
 * point of the same value). It is the reader of RunKernel itself, run with a trace: data files are
 * measured (their size), never read, and no output memory is taken, so a case of any size is
 * reported at once. Never throws, never returns null; the text stays valid until the next report
 * call on the same thread. Nothing is launched and the object file is not opened; a descriptor
 * that fails to parse resets the device as a failed run would.
 *
 *   {"schema": 1, "kernel": NAME,
 *    "cfg": {"path": "./kernel_meta/NAME.cfg", "resolved": ABSOLUTE | null},
 *    "ok": true | false,                        whether RunKernel's parse would succeed
 *    "error": null | {"message": TEXT, "line": N}   the reader's message; N = line being read, 0 = none
 *    "lines": [{"line": N, "text": RAW, "use": USE, "item": K?, "key": KEY?, "value": V?}, ...]
 *        every line the reader read, in order. USE is
 *          "skipped"             read by the top loop, not a key line
 *          "ignored_key"         a key line whose key the reader does not act on
 *          "inputs" | "outputs"  the key line that starts the section
 *          "switch"              a flag key line (need_dump_print_wksp, print_wksp_index,
 *                                is_printf_to_screen, printf_file_path, is_vector_core,
 *                                output_need_init_list)
 *          "inputs.num", "inputs.type", "inputs.dtype", "inputs.size", "inputs.data",
 *          "outputs.num", "outputs.size", "outputs.data", "output_need_init_list"
 *                                the line in that place of a section: without "item" the header
 *                                line the reader looks for, with "item": K the K-th list item
 *          "inputs.type.end", ... "outputs.size.end", "output_need_init_list.end"
 *                                the line after a list, read and discarded whatever it holds
 *        "key" names the key of every key line the top loop read (all but "skipped" lines).
 *        "value" (when the line fed one) is the number the reader took (counts, codes, sizes) or
 *        the output path string.
 *    "inputs": null (no section) | {"num": N, "items": [{
 *        "index": I, "type": CODE|null, "kind": "IS_TENSOR"...|null (unknown code),
 *        "dtype": CODE|null, "dtype_class": "uint"|"int"|"float"|null, "size": BYTES|null,
 *        "data": null (not reached) | {"line": N, "text": ENTRY (trimmed, as taken), "scalar": B,
 *            "flow_table": B,
 *            tensors: "resolved": PATH|null, "file_size": BYTES|null (missing or not a regular file)
 *            scalars: "extracted": B (stream extraction succeeded), "chars_used": N (of "text"),
 *                     "value": the number converted (uint64, int64 or double as JSON; "nan"/"inf"
 *                     strings for what JSON cannot hold) }}]}
 *    "outputs": null | {"num": N, "complete": B, "items": [{"index": I, "size": BYTES,
 *        "path": TEXT|null, "init": FLAG, "directory": the directory part the writer resolves,
 *        "directory_resolved": ABSOLUTE | null (does not resolve now)}]}
 *    "switches": {"need_dump_print_wksp": B, "print_wksp_index": N, "is_printf_to_screen": B,
 *        "printf_file_path": TEXT, "is_vector_core": B, "enable_l2": B, "output_need_init_list": [N...]}
 *    "descriptor": the QelDescriptorReport of "./kernel_meta/NAME",
 *    "writes": [{"kind": "lock" | "print_dump" | "printf_text" | "output", "index": I (outputs only),
 *        "path": the absolute path the run opens (for an output whose directory does not resolve,
 *                the path as the .cfg writes it: the run fails there),
 *        "link": B (the path is a symbolic link: the run writes through it, in place),
 *        "destination": ABSOLUTE | null, the file the bytes land in: the path, or the file its
 *                links lead to (null when a directory on the way does not resolve or the links do
 *                not end; the lock file is never followed, it is opened with O_NOFOLLOW),
 *        "transient": B (the run removes it again: the lock at its end, the dump once decoded),
 *        "creates_directory": B (printf_text only: the analysis makes its directory first)}, ...]
 *        every file a run of the case writes, in the order it writes them, named by the same code
 *        that writes them. The lock always; the rest only when "ok": the print workspace dump
 *        when need_dump_print_wksp is on and print_wksp_index names a workspace of the descriptor
 *        (or the descriptor does not parse), the printf text with the dump unless
 *        printf_file_path is "null", and every output.
 *    "argument_slots": N | null   slots of the argument block the launch would build (with the L2
 *        tripling), null unless both the case and the descriptor parse
 *    "argument_block": null | [{"slot": S, "kind": KIND, ...}, ...]   that block, slot by slot (the
 *        launch layer's own layout; null when argument_slots is, [] when the launch would refuse the
 *        count). KIND and its members:
 *          "control"                               the inter-core synchronisation control address
 *          "input", "input": I                     the device address of input I (a tensor, address
 *                                                  list or descriptor tensor)
 *          "scalars", "scalars": [{"input": I, "dtype": CODE, "offset": 0 | 4}, ...]
 *                                                  packed input scalars, with the byte offset of each
 *          "output", "output": J                   the device address of output J
 *          "workspace", "workspace": W             the device address of the descriptor's workspace W
 *          "flow_table", "input": I                the device address of flow-table input I
 *          "flow_table_scalars", "scalars": [...]  packed flow-table scalars, as "scalars"
 *          "l2", "all_set": B                      an L2 slot: all 64 bits set, or all clear
 *        I is the index of the input in the .cfg's inputs lists}
 *
 * A failure inside the report itself gives {"schema": 1, "ok": false, "error": {...}} only. */
QEL_EXPORT const char* QelCaseReport(const char* kernelName);

/* What the descriptor reader of the launch finds in {binPath}.json, same rules as QelCaseReport:
 *   {"schema": 1, "path": BINPATH.json, "ok": B, "error": null | TEXT, "bin_file": OBJECT PATH,
 *    "kernel_name": T, "block_dim": N, "core_type": T, "magic": T, "intercore_sync": N,
 *    "task_ration": T, "workspace_sizes": [N...]}
 * The values are those read before a failure. */
QEL_EXPORT const char* QelDescriptorReport(const char* binPath);

/* What the reader of expected outputs finds in ./kernel_meta/{kernelName}.expect.json (relative to
 * the current directory): the file `qel run` compares a case's results with, and from which the
 * Python module takes the dtype and shape of outputs. This is the one reader of that format: qel
 * and the Python module both use it, so a file one of them refuses the other refuses too, for the
 * same reason. Same rules as QelCaseReport: never throws, never returns null, the text stays valid
 * until the next report call (QelCaseReport, QelDescriptorReport, QelExpectReport) on the same
 * thread, and QelLastError() is left as it was (a refusal is the report's finding, not a failed
 * call).
 *
 * The file:
 *   {"outputs": [
 *      {"output": 0,                     which output: its index, or its path as the .cfg writes it
 *       "file": "expected/z.bin",        the expected bytes, relative to the case directory; without it
 *                                        the entry only says how the output reads (dtype, shape) and
 *                                        nothing is compared (Case.save writes such entries)
 *       "dtype": "float32",              an element type (qel_profiling_dtypes.h): its name, or its
 *                                        code as a number (9) or as decimal text ("9")
 *       "rtol": 1e-6, "atol": 1e-7,      optional, default 0: |got - want| <= atol + rtol * |want|
 *       "ulp": 2,                        optional, float types only, not with atol
 *       "count": 64,                     optional: only the first count elements of the output
 *                                        are compared (the expected file holds exactly those)
 *       "shape": [4, 16]}                optional: dimensions > 0 whose product fits 64 bits
 *   ]}
 * Every key is checked: an unknown or misspelt key refuses the file, so a tolerance is never
 * silently dropped. Entries are checked in order and the first broken one refuses the file. Only
 * the file itself is judged here; whether an entry fits the case (its output exists, the sizes
 * agree) is for the caller, which knows the case.
 *
 * The report:
 *   {"schema": 1, "path": "./kernel_meta/NAME.expect.json",
 *    "present": B,              false when there is no such file (the case states no expectations;
 *                               "ok" is true and "outputs" empty then)
 *    "ok": B,                   whether the file is a valid expectation file (true when absent)
 *    "error": null | {"message": TEXT, "line": N}
 *        why the file is refused, as qel prints it after "FILE:N: error: ". Refusals of an entry
 *        start "outputs[K] " and name the line of its "output" key; N = 0 when the refusal concerns
 *        the file as a whole (not an object, no "outputs", an unknown top-level key, an entry
 *        without "output", a number too large to hold, a file that is not a regular file or cannot
 *        be read: "is not a regular file", "cannot be read: REASON"). A JSON syntax error starts
 *        "not valid JSON: " and names the line of the byte where parsing stopped.
 *    "outputs": [{"entry": K, "line": N (of its "output" key; 0 when it cannot be placed),
 *        "output": INDEX | PATH, "file": PATH | null, "dtype": NAME, "dtype_code": CODE, "dtype_bytes": N,
 *        "rtol": X, "atol": X (0 when not given), "ulp": N | null, "count": N | null,
 *        "shape": [N...] | null}]     every entry of a valid file, in order; [] when refused}
 * A failure inside the report itself gives {"schema": 1, "ok": false, "error": {...}} only. */
QEL_EXPORT const char* QelExpectReport(const char* kernelName);

/* What the kernel object at `objectPath` declares about its function `kernelName` (the kernel
 * SDK's QEL_KERNEL_PARAMS), read from the file's dynamic symbols without loading it: the one
 * reader of those declarations for hosts (qel, the Python module). Same rules as QelCaseReport:
 * never throws, never returns null, the text stays valid until the next report call on the same
 * thread, QelLastError() is left as it was.
 *
 *   {"schema": 1, "path": OBJECT, "kernel": NAME,
 *    "ok": B,                  false when the file cannot be read as an ELF object with dynamic
 *                              symbols, or a declaration is there but broken
 *    "error": null | TEXT,     why not ("qel_sim_signature_add: the signature has version 2; this
 *                              reader reads version 1")
 *    "declared": B,            the object exports qel_sim_param_count_NAME
 *    "param_count": N | null,
 *    "signature": null | {     null: no qel_sim_signature_NAME (an object built before signatures)
 *        "version": 1, "offset": N (file offset of its bytes),
 *        "params": [{"index": I, "c_type": "const float*", "role": "pointer" | "integer" |
 *                    "workspace" | "scalars",
 *                    "element": DTYPE CODE | null,   pointers to an element type of the table; null
 *                                                   for the rest (uint8_t*, void*, char*, others:
 *                                                   bytes of any type)
 *                    "element_bytes": N (0 when element is null), "const": B,
 *                    "takes_address": B (a pointer or a workspace), "writable": B,
 *                    "scalars": [{"dtype": CODE, "offset": 0 | 4, "bytes": N}, ...]}, ...]}}
 * The layout of the constants in the object is documented in the SDK's qel_sim/kernel_abi.h. */
QEL_EXPORT const char* QelKernelSignatureReport(const char* objectPath, const char* kernelName);

/* Compares an output file with its expected bytes, element by element, both streamed (memory stays
 * bounded whatever their sizes): the one comparison of the system, which qel compare, qel run's
 * expectations and the run report (QelWriteRunReport) use. Same rules as QelCaseReport: never
 * throws, never returns null, the text stays valid until the next report call on the same thread.
 *
 * The request (JSON): {"got": PATH, "want": PATH, "dtype": NAME | CODE,
 *    "rtol": X, "atol": X (default 0), "ulp": N (float types only), "count": N (compare only the
 *    first N elements of "got", when it holds them), "listed": N (mismatches listed, default 10,
 *    at most 1000)}
 * The rule: an element passes when |got - want| <= atol + rtol * |want| (numpy's allclose form),
 * or, with "ulp", when got and want are at most that many representable values apart (or within
 * rtol * |want| when rtol is given too). Integers are compared in integer arithmetic (a tolerance
 * is rounded down to a whole number); floats are decoded exactly. NaN equals NaN and nothing else,
 * an infinity only the same infinity, -0.0 equals +0.0; the relative error against an expected 0
 * is infinite unless the values are equal.
 *
 * The report: {"schema": 1, "ok": B, "error": null | {"message": TEXT, "line": 0}  (a bad request,
 *    or a file that cannot be read: "PATH does not exist", "PATH is not a regular file" (a FIFO is
 *    never waited on), "cannot read PATH: REASON", "read failed in PATH"),
 *    "dtype": NAME, "rule": the rule in words, "got_bytes": N, "want_bytes": N, "element_bytes": N,
 *    "count": elements compared (those both files hold), "mismatches": N,
 *    "sizes_differ": B, "ragged": B (a file is not a whole number of elements),
 *    "passed": B (no mismatch, same sizes, whole elements),
 *    "max_abs": null | {"value": X, "text": exact text, "index": I},
 *    "max_rel": null | {"value": X, "index": I}   (over the elements whose error is a number;
 *        "inf"/"nan" as strings),
 *    "first": [{"index": I, "got": TEXT, "want": TEXT, "diff": got - want as TEXT}...]}
 * Values are written in the fewest digits that name the same value of their type. */
QEL_EXPORT const char* QelCompareReport(const char* requestJson);

/* Writes ./kernel_meta/{kernelName}.expect.json (relative to the current directory), the file
 * QelExpectReport reads, from `entriesJson`: {"outputs": [{"output": INDEX | PATH, "file": PATH,
 * "dtype": NAME | CODE, "shape": [N...]?, "rtol"?, "atol"?, "ulp"?, "count"?}]}, the keys of the
 * file itself. An entry that gives none of rtol, atol and ulp gets the default of its dtype:
 * integers exact (0); float16 rtol 1e-3 and atol 1e-5; float32 rtol 1e-5 and atol 1e-8 (numpy's
 * allclose defaults). The text is written only when the reader takes it and reads back every entry
 * as given (a refused entry is the failure's message, with its reason), through the library's
 * writer of result files (whole or not at all). The expected bytes themselves are the caller's to
 * write (QelWriteWholeFile). Returns 0, or 1 with the failure kept for QelLastError(). Never
 * throws. */
QEL_EXPORT int QelWriteExpectFile(const char* kernelName, const char* entriesJson);

/* Where the text of the last printf analysis on this thread came from, as JSON:
 *   {"schema": 1, "bytes": N (the text's length), "regions": [{"region": K, "start": BYTE,
 *    "bytes": N, "records": N}...]}
 * one entry per core region (block K of a launch on the simulated device) that holds records, in
 * the order the text gives them: region K's text is bytes [start, start + bytes) of the text.
 * {"schema": 1, "bytes": 0, "regions": []} before any analysis. Never throws; the text stays valid
 * until the next report call on the same thread. */
QEL_EXPORT const char* QelLastPrintfRegions(void);

/* What a QEL_SIM_PROFILE file (trace-event JSON) says of the launches in it, as JSON. Never throws,
 * never returns null; the text stays valid until the next report call on the same thread.
 *   {"schema": 1, "path": PATH, "ok": B, "error": null | {"message": TEXT, "line": N},
 *    "launches": [{"kernel": NAME, "start_us": X, "end_us": X, "wall_us": X,
 *        "blocks": [{"block": N, "start_us": X, "end_us": X (from the launch's start),
 *                    "run_us": X (its runs of the kernel), "runs": N (more than 1 when a check ran
 *                    the launch again), "syncs": N (SyncAll calls), "wait_us": X (time in them),
 *                    "running_us": X (run_us - wait_us)}...],
 *        "slowest": N (the block with the largest running_us)}...],
 *    "calls": [{"name": NAME, "count": N, "total_us": X}...]   runtime calls, largest total first}
 * Times are microseconds, as the file gives them; "wall_us" runs from the first block's start to
 * the last block's end. A launch is the runs of one kernel that lie in one rtStreamSynchronize call (or, without
 * one, that overlap). A file above 1 GiB is refused. */
QEL_EXPORT const char* QelProfileReport(const char* path);

/* Writes one self-contained HTML page about a run of case `case` (everything inline, no network),
 * read from the current directory: the case as QelCaseReport reads it, its expectations as
 * QelExpectReport reads them, each output with an expectation compared as QelCompareReport compares
 * it (verdict, mismatches, largest errors, the first mismatches, a heatmap of |got - want| over the
 * output's 2-D shape, a histogram of the errors), the printf text by block, the profile's timeline
 * (QelProfileReport) and the messages of the run. `runJson`:
 *   {"case": NAME,                          required
 *    "ok": B, "error": null | {"message": TEXT, "where": TEXT, "call": TEXT, "status": N},
 *    "seconds": X,                          the run's wall time
 *    "checks": [{"name": TEXT, "result": TEXT}...],   what ran besides the kernel (qel check,
 *                                           device checks, ...)
 *    "messages": [TEXT...] | null,          standard error of the run, line by line (null: not caught)
 *    "printf": null (the case decodes none) | {"file": PATH | null (decoded, neither shown nor
 *              kept), "regions": QelLastPrintfRegions() of that analysis (the text is shown by
 *              block when they describe it)},
 *    "profile": null | PATH,                a QEL_SIM_PROFILE file
 *    "outputs": [{"index": N, "file": PATH}...]   where an output's bytes are when not at the path
 *                                           the .cfg gives (a run in memory)}
 * An output's 2-D shape is its expectation's shape: the last dimension gives the columns and the
 * others the rows; without a shape of two or more dimensions, rows of 64 elements (fewer for a
 * smaller output). Outputs above 128 rows or columns are drawn in cells of several elements, each
 * cell showing the largest error in it, and the page states the reduction. Outputs without an
 * expectation show their size and first bytes. The page is written through the library's writer
 * of result files (whole or not at all). Returns 0, or 1 with the failure kept for QelLastError().
 * Never throws. */
QEL_EXPORT int QelWriteRunReport(const char* runJson, const char* htmlPath);

/* The element types of a case (qel_profiling_dtypes.h) as a JSON document, for hosts that cannot
 * include that header (the Python module): the same table that the case reader, the launch layer
 * and QelExpectReport use. Never throws, never returns null; the text is static.
 *   {"schema": 1, "dtypes": [{"code": N, "name": "uint8", "bytes": N,
 *      "kind": "uint" | "int" | "float"   the case reader's value kind of a scalar of the type,
 *      "float": B, "signed": B,
 *      "print_type": N | null             the printf analysis's own number of the same type
 *                                         (DATA_TYPE), null when printf records have none,
 *      "typestr": "<f2",                  numpy's type string of the little-endian element
 *      "float_max": X | null}, ...]}      a float type's largest finite value (65504)
 * in code order; the codes run from 0 without a gap. */
QEL_EXPORT const char* QelDtypeTable(void);

#ifdef __cplusplus
} /* extern "C" */

/* Printf analysis of {kernelName}_workspace.data in the working directory; the text goes to the
 * screen and/or to {printfFilePath}/{kernelName}.txt ("null": no file). Throws dmlc::Error. It has
 * C linkage but takes std::string, so only C++ callers can use it. */
extern "C" QEL_EXPORT void PrintAnalysisValue(const std::string& kernelName, const std::string& printfFilePath,
                                              bool isPrintfToScreen);

namespace qel_profiling {
/* The two text helpers of the case and descriptor readers have C linkage like every exported
 * function (unmangled names), yet take and return std::string: C++ callers use them as declared
 * here. clang warns about a C-linkage function returning a class; that is intended here only. */
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {
/* The value text of a key line of a case configuration or kernel descriptor. */
QEL_EXPORT std::string GetValue(const std::string& line);
/* The text read as a stream reads an unsigned 32-bit number: leading white space skipped, one
 * optional sign, the decimal digits up to the first other character. A magnitude above 4294967295
 * gives 4294967295; a minus sign gives the magnitude's negation modulo 2^32 ("-1" is 4294967295,
 * "-5" is 4294967291); 0 when no digit follows. */
QEL_EXPORT uint32_t Str2Int(const std::string& text);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
}  // namespace qel_profiling
#endif

#endif /* QEL_PROFILING_H_ */
