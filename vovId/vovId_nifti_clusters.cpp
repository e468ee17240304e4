// Clusters: neighbourhood offsets, connected components and local peaks.
#include "vovId_private.h"

// ---------------------------------------------------------------------------
// Neighbourhood offsets
// ---------------------------------------------------------------------------

void Zv_set_img_neighbours(int *offsets, short *imgdim) {
  const int nx = imgdim[0];
  const int nxy = imgdim[0] * imgdim[1];
  // The 13 neighbours of the 3 x 3 x 3 block with a smaller linear index;
  // their negations reach the other 13.
  offsets[0] = -1;
  offsets[1] = 1 - nx;
  offsets[2] = -nx;
  offsets[3] = -nx - 1;
  offsets[4] = nx - nxy + 1;
  offsets[5] = nx - nxy;
  offsets[6] = nx - nxy - 1;
  offsets[7] = 1 - nxy;
  offsets[8] = -nxy;
  offsets[9] = -nxy - 1;
  offsets[10] = -nxy - nx + 1;
  offsets[11] = -nxy - nx;
  offsets[12] = -nxy - nx - 1;
}

// ---------------------------------------------------------------------------
// Connected components
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Local peaks
// ---------------------------------------------------------------------------
