// QEL_SIM_CHECK=order: a launch in both block orders, compared (sim_order_check.cpp).
#ifndef QEL_PLATFORM_RUNTIME_CHECKS_SIM_ORDER_CHECK_H_
#define QEL_PLATFORM_RUNTIME_CHECKS_SIM_ORDER_CHECK_H_

#include <cstdint>
#include <string>

#include "launch/sim_exec.h"
#include "launch/sim_schedule.h"

namespace qel_sim {

// QEL_SIM_CHECK=order: the launch in ascending and in descending block order, each on its own copy of
// device memory; fails with QEL_SIM_ERROR_KERNEL_ORDER when a device buffer differs. The ascending
// run's memory is kept.
int32_t RunLaunchInBothOrders(const Launch& launch, uint64_t timeoutSeconds, const Schedule& schedule, bool checkPrint,
                              std::string* why);

}  // namespace qel_sim

#endif  // QEL_PLATFORM_RUNTIME_CHECKS_SIM_ORDER_CHECK_H_
