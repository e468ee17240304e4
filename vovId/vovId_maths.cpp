// Statistics: descriptive statistics, effect sizes, tests and random integers.
#include "vovId_private.h"
