// Statistics: distribution functions and score conversions over Rmath.
#include "vovId_private.h"
