// qel_sim_device: the device process of the simulated device. The runtime starts it with its socket
// and the arena's memory file (sim_device.cpp); everything it does is the runtime library's
// (qelSimDeviceServe), so the kernel objects it loads bind their SDK calls to the same library as in
// a host.
#include "device/sim_device.h"

int main(int argc, char** argv)
{
    return qelSimDeviceServe(argc, argv);
}
