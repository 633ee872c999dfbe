// The defaults of qel_sim_device_asan, the device program for kernels built with AddressSanitizer
// (SANITIZE address). The sanitizer reads them before ASAN_OPTIONS, which the host passes on and
// which may override any of them.
//   detect_leaks=0   a kernel's heap is its own business; a leak check at the end of the device
//                    process (which ends with its socket) would print into the host's error stream
//   symbolize=0      the host names the kernel's lines from its debug information; a symbolizer
//                    cannot be started from a block thread under the system-call filter anyway
//   handle_abort=0   abort() in a kernel is the runtime's to catch (its block ends), not a report
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options()
{
    return "detect_leaks=0:symbolize=0:handle_abort=0";
}
