// Matrices: GSL matrix helpers, weighted least squares and REML.
#include "vovId_private.h"
