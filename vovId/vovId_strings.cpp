// Strings: splitting, trimming, line reading, number tests and label codes.
#include "vovId_private.h"
