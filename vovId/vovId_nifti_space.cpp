// Images in space: header transforms and trilinear resampling.
#include "vovId_private.h"
