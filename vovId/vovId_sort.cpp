// Sorting: sorts, orders, gathers and the carried descending quick-sorts.
#include "vovId_private.h"
