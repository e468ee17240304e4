// Processes: shell commands, direct execution, the browser and start-up.
#include "vovId_private.h"
