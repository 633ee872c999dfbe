#include "sim_test_support.h"
