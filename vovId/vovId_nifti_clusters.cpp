// Clusters: neighbourhood offsets, connected components and local peaks.
#include "vovId_private.h"
