// The device program for kernel objects built with ThreadSanitizer (qel_add_kernel(... SANITIZE
// thread)), qel_sim_device_tsan: the device program's main loop (sim_device_main.cpp) linked with
// -fsanitize=thread and these hooks, so that the sanitizer's runtime is in the process before the
// objects that need it. Built with GCC, it carries libtsan.so.2, which a GCC object names itself and
// which serves clang 14's objects too (their instrumentation only calls the runtime's __tsan_*
// interface, which GCC 12's runtime has: tests/sim/tsan). Built with clang it carries clang's
// runtime, which serves only clang's objects: a GCC object would load libtsan.so.2 as a second one.
//
// The runtime library and the C and C++ libraries are not instrumented: their own synchronisation
// (the device process's queues, the SyncAll barrier, thread starts and joins of std::thread) is
// left out of the sanitizer's view (ignore_noninstrumented_modules), and the runtime says what
// orders the blocks' accesses with annotations instead (launch/sim_race.cpp). A report is not
// printed: the sanitizer's symbolizer would open files and start a program on a block thread,
// which the system-call filter refuses, and its text names the device process's threads, not
// blocks. Its two accesses go to the runtime, which names blocks, buffer, offset and source lines
// in the device's one-line form (QEL_SIM_ERROR_KERNEL_RACE).
#include <fcntl.h>

#include <cstddef>
#include <cstdint>

#include "device/sim_device.h"
#include "launch/sim_race.h"

extern "C" {

// The sanitizer's debugging interface (tsan_interface.h), present in both runtimes.
int __tsan_get_report_data(void* report, const char** description, int* count, int* stackCount, int* mopCount,
                           int* locCount, int* mutexCount, int* threadCount, int* uniqueTidCount, void** sleepTrace,
                           size_t traceSize);
int __tsan_get_report_mop(void* report, size_t idx, int* tid, void** addr, int* size, int* write, int* atomic,
                          void** trace, size_t traceSize);
int __tsan_get_report_thread(void* report, size_t idx, int* tid, uint64_t* osId, int* running, const char** name,
                             int* parentTid, void** trace, size_t traceSize);
void __sanitizer_set_report_fd(void* fd);
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
int __sanitizer_get_module_and_offset_for_pc(void* pc, char* module, size_t length, void** offset);

const char* __tsan_default_options()
{
    // symbolize=0: the host names source lines; report_signal_unsafe=0: the runtime's fault and
    // stop handlers leave by siglongjmp, which is how a faulting block ends on the device;
    // atexit_sleep_ms=0: the process ends when its host does, not a second later (a host that waits
    // for its standard streams to close waited that long).
    return "ignore_noninstrumented_modules=1:symbolize=0:report_signal_unsafe=0:report_thread_leaks=0:"
           "color=never:atexit_sleep_ms=0:exitcode=0";
}

// Called for each report, on the thread whose access completed the race, before the sanitizer
// goes on (it does not end the process).
void __tsan_on_report(void* report)

{
    const char* description = nullptr;
    int count = 0, stacks = 0, mops = 0, locs = 0, mutexes = 0, threads = 0, unique = 0;
    void* sleep = nullptr;
    if (__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locs, &mutexes, &threads, &unique,
                               &sleep, 1) == 0 ||
        mops < 2) {
        qelSimNoteSanitizerReport(description);
        return;
    }
    QelSimRaceAccess access[2];
    for (int i = 0; i < 2; ++i) {
        int tid = -1, size = 0, write = 0, atomic = 0;
        void* addr = nullptr;
        void* trace[kQelSimRaceFrames] = {};
        __tsan_get_report_mop(report, static_cast<size_t>(i), &tid, &addr, &size, &write, &atomic, trace,
                              kQelSimRaceFrames);
        QelSimRaceAccess& a = access[i];
        a.address = reinterpret_cast<uintptr_t>(addr);
        a.size = static_cast<uint32_t>(size);
        a.write = write != 0;
        a.atomic = atomic != 0;
        for (int f = 0; f < kQelSimRaceFrames; ++f) {
            a.pc[f] = reinterpret_cast<uintptr_t>(trace[f]);
        }
        for (int t = 0; t < threads; ++t) {
            int threadTid = -1, running = 0, parent = -1;
            uint64_t osId = 0;
            const char* name = nullptr;
            void* created[1] = {};
            if (__tsan_get_report_thread(report, static_cast<size_t>(t), &threadTid, &osId, &running, &name, &parent,
                                         created, 1) != 0 &&
                threadTid == tid) {
                a.osThread = osId;
            }
        }
    }
    qelSimNoteDataRace(&access[0], &access[1]);
}

}  // extern "C"

// Before main: the sanitizer's printing goes to the report sink (/dev/null, which the host hands
// every device process), and the runtime gets the sanitizer's interface. Without the sink (a device
// program started by hand) the report stays on standard error.
__attribute__((constructor)) void PrepareRaceChecks()
{
    const QelSimRaceInterface tsan = {&__tsan_acquire, &__tsan_release, &AnnotateIgnoreSyncBegin,
                                      &AnnotateIgnoreSyncEnd, &__sanitizer_get_module_and_offset_for_pc};
    qelSimPrepareRaceChecks(&tsan);
    if (fcntl(qel_sim::kDeviceReportFd, F_GETFD) >= 0) {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<uintptr_t>(qel_sim::kDeviceReportFd)));
    }
}
