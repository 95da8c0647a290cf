// The process-wide state the driver defines, for tests that run the stages
// without it.
#include "sp_reorder.h"

std::uint16_t *image = nullptr;
int quiet = 0;
