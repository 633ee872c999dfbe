// Private declarations of the launch layer (layer.cpp), shared with the case runner and the tests.
#ifndef QEL_SRC_LAYER_H_
#define QEL_SRC_LAYER_H_

#include <cstdint>
#include <string>

#include "qel_profiling.h"

#endif  // QEL_SRC_LAYER_H_
