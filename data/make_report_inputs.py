#!/usr/bin/python3
"""Writes the inputs of the example cluster report, all synthetic and on the
standard 2 mm MNI grid (91 x 109 x 91), as 32-bit float images:

  report_zmap_2mm.nii.gz         a Z map made of Gaussian blobs inside the
                                 synthetic brain, thresholded at Z > 3.1
                                 (voxels below the threshold hold 0)
  report_probability_2mm.nii.gz  per voxel q = Phi(Z), the normal probability
                                 below Z (the report shows 1 - q)
  report_atlas_2mm.nii.gz        a made-up parcellation of the synthetic brain:
                                 region code + Brodmann area / 100

Uses only the Python standard library.

    /usr/bin/python3 data/make_report_inputs.py [output folder]
"""
import gzip
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_template import NX, NY, NZ, header as template_header, in_brain  # noqa: E402

THRESHOLD = 3.1

# Blobs: centre (x, y, z) in millimetres, width (mm), height (Z units).
# Two close blobs on the left merge into one cluster with two peaks.
BLOBS = [
    (-40, -20, 50, 7.0, 7.5),   # left motor strip
    (-30, -30, 44, 5.0, 5.2),   # merges with the one above
    (44, 18, 8, 6.0, 6.1),      # right inferior frontal
    (8, -76, 10, 5.5, 5.8),     # occipital, near the midline
    (-24, -62, -30, 4.0, 4.4),  # left cerebellum, small
    (34, -50, 44, 3.0, 3.9),    # right parietal, a few voxels
]

# Atlas: (region code for the left side, right side, Brodmann area) chosen by
# position; the codes follow the library's table (odd left, even right).
def atlas_value(x, y, z):
    if not in_brain(x, y, z):
        return 0.0
    if z < -18 and y < -40:
        left, right, area = 99, 100, 0          # cerebellum, lobule VI
    elif y > 10:
        left, right, area = (13, 14, 45) if z < 20 else (3, 4, 9)  # frontal
    elif y > -36:
        left, right, area = (1, 2, 4) if z > 30 else (29, 30, 13)  # precentral / insula
    elif y > -66:
        left, right, area = (59, 60, 7) if z > 24 else (55, 56, 37)  # parietal / fusiform
    else:
        left, right, area = (43, 44, 17) if z < 20 else (49, 50, 19)  # occipital
    code = left if x < 0 else right
    if x == 0:
        return 0.0
    # Areas are left out near the edges of each region's band, so that the
    # report shows names with and without a Brodmann area.
    if (abs(x) // 2 + z // 2) % 5 == 0:
        area = 0
    return code + area / 100.0


def write(path, description, values):
    with open(path, "wb") as raw:
        # A fixed time stamp keeps the file identical from run to run.
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as f:
            f.write(template_header(16, 32, description, glmax=None) + b"\0\0\0\0")
            f.write(struct.pack("<%df" % len(values), *values))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "data"
    n = NX * NY * NZ
    zmap = [0.0] * n
    probability = [0.0] * n
    atlas = [0.0] * n
    v = 0
    for k in range(NZ):
        z = 2 * k - 72
        for j in range(NY):
            y = 2 * j - 126
            for i in range(NX):
                x = 90 - 2 * i
                atlas[v] = atlas_value(x, y, z)
                if in_brain(x, y, z):
                    score = 0.0
                    for cx, cy, cz, width, height in BLOBS:
                        d2 = (x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2
                        if d2 < 16 * width * width:
                            score += height * math.exp(-d2 / (2 * width * width))
                    if score > THRESHOLD:
                        zmap[v] = score
                        probability[v] = 0.5 * (1.0 + math.erf(score / math.sqrt(2.0)))
                v += 1
    write(os.path.join(folder, "report_zmap_2mm.nii.gz"), "vovId synthetic Z map, Z > 3.1", zmap)
    write(os.path.join(folder, "report_probability_2mm.nii.gz"), "vovId synthetic probability Phi(Z)", probability)
    write(os.path.join(folder, "report_atlas_2mm.nii.gz"), "vovId synthetic atlas", atlas)
    print("%s: %d voxels above Z %.1f" % (folder, sum(1 for s in zmap if s > 0), THRESHOLD))


if __name__ == "__main__":
    main()
