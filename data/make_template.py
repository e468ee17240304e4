#!/usr/bin/python3
"""Writes brain_mask_2mm.nii.gz: a synthetic brain-shaped mask on the standard
2 mm MNI grid (91 x 109 x 91), built from ellipsoids for the two hemispheres,
the cerebellum and the brainstem. Uses only the Python standard library.

    /usr/bin/python3 data/make_template.py [output]
"""
import gzip
import struct
import sys

NX, NY, NZ = 91, 109, 91

# (centre x, y, z, radius x, y, z) in millimetres, MNI orientation.
HEMISPHERES = [(-32, -18, 16, 36, 86, 58), (32, -18, 16, 36, 86, 58)]
CEREBELLUM = (0, -60, -32, 50, 28, 20)
BRAINSTEM = (0, -26, -30, 11, 13, 32)


def inside(shape, x, y, z):
    cx, cy, cz, rx, ry, rz = shape
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 + ((z - cz) / rz) ** 2 <= 1.0


def in_brain(x, y, z):
    # Each hemisphere stays on its own side, leaving the midline plane empty.
    if x < 0 and inside(HEMISPHERES[0], x, y, z):
        return True
    if x > 0 and inside(HEMISPHERES[1], x, y, z):
        return True
    return inside(CEREBELLUM, x, y, z) or inside(BRAINSTEM, x, y, z)


def header(datatype=2, bitpix=8, description="vovId synthetic brain mask", glmax=1):
    """The 348-byte header of an image on the standard 2 mm grid (sform and
    qform code 4); the caller appends four zero bytes and the voxels."""
    h = bytearray(348)
    struct.pack_into("<i", h, 0, 348)
    struct.pack_into("<8h", h, 40, 3, NX, NY, NZ, 1, 1, 1, 1)
    struct.pack_into("<hh", h, 70, datatype, bitpix)
    # qfac -1 with a half turn about y gives the x-flipped qform.
    struct.pack_into("<8f", h, 76, -1.0, 2.0, 2.0, 2.0, 1.0, 1.0, 1.0, 1.0)
    struct.pack_into("<fff", h, 108, 352.0, 1.0, 0.0)
    struct.pack_into("<B", h, 123, 2)  # millimetres
    if glmax is not None:
        struct.pack_into("<ii", h, 140, glmax, 0)
    text = description.encode("ascii")[:79]
    h[148:148 + len(text)] = text
    struct.pack_into("<hh", h, 252, 4, 4)
    struct.pack_into("<6f", h, 256, 0.0, 1.0, 0.0, 90.0, -126.0, -72.0)
    struct.pack_into("<4f", h, 280, -2.0, 0.0, 0.0, 90.0)
    struct.pack_into("<4f", h, 296, 0.0, 2.0, 0.0, -126.0)
    struct.pack_into("<4f", h, 312, 0.0, 0.0, 2.0, -72.0)
    h[344:348] = b"n+1\0"
    return bytes(h)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "data/brain_mask_2mm.nii.gz"
    voxels = bytearray(NX * NY * NZ)
    v = 0
    for k in range(NZ):
        for j in range(NY):
            for i in range(NX):
                voxels[v] = 1 if in_brain(90 - 2 * i, 2 * j - 126, 2 * k - 72) else 0
                v += 1
    with open(out, "wb") as raw:
        # A fixed time stamp keeps the file identical from run to run.
        with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as f:
            f.write(header() + b"\0\0\0\0" + bytes(voxels))
    print("%s: %d voxels inside the mask" % (out, sum(voxels)))


if __name__ == "__main__":
    main()
