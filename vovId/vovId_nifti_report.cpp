// Reports: atlas labels and the HTML cluster report.
#include "vovId_private.h"
