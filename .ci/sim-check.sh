#!/usr/bin/env bash
# Runs the test suite over the default preset's build with the simulated device's checks on
# (QEL_SIM_CHECK=bounds,init,order): every buffer ends at an inaccessible page at its declared size,
# a kernel's read of memory that nothing wrote fails, and every launch runs in both block orders and
# must give the same results. A kernel of the examples or of the end-to-end tests that touches a byte
# past a buffer, reads what it never wrote or depends on block order fails here.
#
#   .ci/sim-check.sh            (builds the default preset first when needed)
#
# Exempt: the simulated device's own tests (they set their switches per test) and the tests that write
# past a buffer on purpose to show what the launch layer copies back.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
QEL_SIM_CHECK=bounds,init,order ctest --preset default -E '^Sim|^sim\.|^RunOutputs\.OnlyTheDataSizeIsCopiedBack$'
