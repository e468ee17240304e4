// Fixed affine tables between MNI and Talairach conventions, shared by the
// modules that build their own matrices from them; not installed.
#ifndef VOVID_SPACE_TABLES_H
#define VOVID_SPACE_TABLES_H

#include "vovId.h"

// Each table is a 4 x 4 matrix in row-major order acting on (x, y, z, 1).

// Talairach to MNI by the Brett transform, for points with z >= 0.
inline constexpr double innerZv_table_sup[16] = {1.010101, 0.0,        0.0,         0.0,  //
                                                 0.0,      1.02962445, -0.05154285, 0.0,  //
                                                 0.0,      0.05434409, 1.08553724,  0.0,  //
                                                 0.0,      0.0,        0.0,         1.0};
// Talairach to MNI by the Brett transform, for points with z < 0.
inline constexpr double innerZv_table_inf[16] = {1.010101, 0.0,        0.0,         0.0,  //
                                                 0.0,      1.02962447, -0.05154258, 0.0,  //
                                                 0.0,      0.05951941, 1.1889156,   0.0,  //
                                                 0.0,      0.0,        0.0,         1.0};
// FSL's MNI coordinates to other-MNI.
inline constexpr double innerZv_table_mni1[16] = {1.01139985,   0.0003899326,  0.004893273, -0.03272119,  //
                                                  -0.00226314,  1.0076232311,  0.015835943, 0.35184541,   //
                                                  -0.005517152, -0.0156989888, 1.003411103, -0.5412309,   //
                                                  0.0,          0.0,           0.0,         1.0};
// Other-Talairach to other-MNI.
inline constexpr double innerZv_table_mni2[16] = {1.068600182,  -0.003959207, 0.008259711, 1.078156,   //
                                                  0.006402499,  1.05740697,   0.085662813, 1.168244,   //
                                                  -0.012811475, -0.0886319,   1.107921358, -4.178049,  //
                                                  0.0,          0.0,          0.0,         1.0};
// SPM's MNI coordinates to other-MNI.
inline constexpr double innerZv_table_mni3[16] = {0.98902716,  -0.0003944242, -0.004893669, 0.02823376,   //
                                                  0.002151394, 0.9926597258,  -0.015730203, -0.35582877,  //
                                                  0.005410099, 0.0152292307,  0.996580033,  0.52589218,   //
                                                  0.0,         0.0,           0.0,          1.0};
// Other-MNI to other-Talairach.
inline constexpr double innerZv_table_tal[16] = {0.9357,  0.0029, -0.0072, -1.0423,  //
                                                 -0.0065, 0.9396, -0.0726, -1.394,   //
                                                 0.0103,  0.0752, 0.8967,  3.6475,   //
                                                 0.0,     0.0,    0.0,     1.0};

// A new 4 x 4 matrix (Zv_malloc_matrix) holding a table in full double precision.
inline gsl_matrix *innerZv_space_matrix(const double *table) {
  gsl_matrix *m = Zv_malloc_matrix(4, 4);
  gsl_matrix_const_view view = gsl_matrix_const_view_array(table, 4, 4);
  gsl_matrix_memcpy(m, &view.matrix);
  return m;
}

#endif  // VOVID_SPACE_TABLES_H
