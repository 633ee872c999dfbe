// The exit statuses of qel_sim_probe, the program that loads a kernel object once in a process of its
// own before rtDevBinaryRegister loads it into the host (sim_probe.cpp starts it).
#ifndef QEL_PLATFORM_RUNTIME_OBJECT_SIM_PROBE_H_
#define QEL_PLATFORM_RUNTIME_OBJECT_SIM_PROBE_H_

namespace qel_sim {

// The object loaded and its constructors returned.
constexpr int kProbeLoaded = 81;
// The dynamic loader refused the object (the load in the host then says why).
constexpr int kProbeRefused = 82;
// A constructor called exit or quick_exit.
constexpr int kProbeCalledExit = 83;
// The descriptor the object's memory file is on in the probe.
constexpr int kProbeObjectFd = 3;

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_OBJECT_SIM_PROBE_H_
