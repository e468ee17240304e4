#!/usr/bin/python3
"""Writes a synthetic set of studies for a voxelwise meta-analysis: per study
an effect image and a variance image on an MNI grid, a table studies.csv that
lists them with a numeric moderator (age), the brain mask, and the true maps
(truth_tau2; truth_beta0, the effect at age 40; truth_beta1). Uses only the
Python standard library.

    /usr/bin/python3 data/make_study_set.py FOLDER [--studies K] [--spacing MM] [--seed S]

The brain is an ellipsoid of about 225,000 voxels at 2 mm (about 28,000 at
4 mm). At each voxel, study i has the effect
    y_i = beta0 + beta1 * (age_i - 40) + u_i + e_i,
    u_i ~ N(0, tau2), e_i ~ N(0, v_i), v_i = (4 / n_i) * (1 + (z + 72) / 360),
with regions that a meta-analysis tool must handle:
  - a sphere of large between-study variance (tau2 = 300) in the frontal lobe;
  - tau2 = 0 everywhere below z = 10 mm;
  - missing studies: every fifth study does not cover z > 60 mm (effect and
    variance NaN), study 2 has variance 0 behind y = -80 mm;
  - too few studies: above z = 76 mm only the first three studies have data;
  - a singular design: beyond x = 66 mm only the studies aged exactly 40 (four
    of them from 9 studies up, fewer in smaller sets, at least one) have data,
    so the moderator cannot be estimated there.
Outside the brain every image holds 0 (variance 0: no study counts).
The table has quoted names with commas, a text column and CRLF line ends.
"""
import array
import gzip
import math
import os
import random
import struct
import sys

CENTRE = (0.0, -18.0, 18.0)
SEMI_AXES = (74.0, 90.0, 64.0)
LARGE_TAU2 = 300.0
LARGE_TAU2_SPHERE = (0.0, 50.0, 20.0, 18.0)  # centre x, y, z, radius
ACTIVATION = (40.0, -20.0, 20.0, 20.0)       # beta0 bump: centre, width
MODERATED = (-40.0, -20.0, 20.0, 25.0)       # beta1 region: centre, radius
SINGULAR_AGE = 40.0


def grid(spacing):
    nx = int(180 // spacing) + 1
    ny = int(216 // spacing) + 1
    nz = int(180 // spacing) + 1
    return nx, ny, nz


def header(dims, spacing, datatype, bitpix, description):
    """348 bytes: a 3-D image with x flipped, sform and qform code 4 (MNI)."""
    nx, ny, nz = dims
    s = float(spacing)
    h = bytearray(348)
    struct.pack_into("<i", h, 0, 348)
    struct.pack_into("<8h", h, 40, 3, nx, ny, nz, 1, 1, 1, 1)
    struct.pack_into("<hh", h, 70, datatype, bitpix)
    # qfac -1 with a half turn about y gives the x-flipped qform.
    struct.pack_into("<8f", h, 76, -1.0, s, s, s, 1.0, 1.0, 1.0, 1.0)
    struct.pack_into("<fff", h, 108, 352.0, 1.0, 0.0)
    struct.pack_into("<B", h, 123, 2)  # millimetres
    text = description.encode("ascii")[:79]
    h[148:148 + len(text)] = text
    struct.pack_into("<hh", h, 252, 4, 4)
    struct.pack_into("<6f", h, 256, 0.0, 1.0, 0.0, 90.0, -126.0, -72.0)
    struct.pack_into("<4f", h, 280, -s, 0.0, 0.0, 90.0)
    struct.pack_into("<4f", h, 296, 0.0, s, 0.0, -126.0)
    struct.pack_into("<4f", h, 312, 0.0, 0.0, s, -72.0)
    h[344:348] = b"n+1\0"
    return bytes(h)


def write_image(path, hdr, data):
    with open(path, "wb") as raw:
        # A fixed time stamp keeps the files identical from run to run.
        with gzip.GzipFile(filename="", mode="wb", compresslevel=6, fileobj=raw, mtime=0) as f:
            f.write(hdr + b"\0\0\0\0")
            f.write(data.tobytes() if isinstance(data, array.array) else data)


class Brain:
    """The brain voxels in grid order, as runs along x, and their truth."""

    def __init__(self, spacing):
        self.dims = grid(spacing)
        nx, ny, nz = self.dims
        self.runs = []  # (first index, length)
        self.x, self.y, self.z = [], [], []
        cx, cy, cz = CENTRE
        ax, ay, az = SEMI_AXES
        for k in range(nz):
            z = k * spacing - 72.0
            for j in range(ny):
                y = j * spacing - 126.0
                start = None
                for i in range(nx + 1):
                    x = 90.0 - i * spacing
                    inside = i < nx and ((x - cx) / ax) ** 2 + ((y - cy) / ay) ** 2 + ((z - cz) / az) ** 2 <= 1.0
                    if inside:
                        if start is None:
                            start = i
                        self.x.append(x)
                        self.y.append(y)
                        self.z.append(z)
                    elif start is not None:
                        self.runs.append((start + nx * (j + ny * k), i - start))
                        start = None
        self.count = len(self.x)
        self.tau2, self.beta0, self.beta1 = [], [], []
        for x, y, z in zip(self.x, self.y, self.z):
            sx, sy, sz, sr = LARGE_TAU2_SPHERE
            if (x - sx) ** 2 + (y - sy) ** 2 + (z - sz) ** 2 <= sr * sr:
                tau2 = LARGE_TAU2
            elif z < 10.0:
                tau2 = 0.0
            else:
                tau2 = 0.02 + 0.08 * (z - 10.0) / 100.0
            self.tau2.append(tau2)
            ax_, ay_, az_, aw = ACTIVATION
            d2 = (x - ax_) ** 2 + (y - ay_) ** 2 + (z - az_) ** 2
            self.beta0.append(0.1 + 0.6 * math.exp(-d2 / (2.0 * aw * aw)))
            mx, my, mz, mr = MODERATED
            moderated = (x - mx) ** 2 + (y - my) ** 2 + (z - mz) ** 2 <= mr * mr
            self.beta1.append(0.02 if moderated else 0.0)

    def volume(self, values):
        """A whole float volume: values at the brain voxels, 0 elsewhere."""
        nx, ny, nz = self.dims
        vol = array.array("f", bytes(4 * nx * ny * nz))
        at = 0
        for first, length in self.runs:
            vol[first:first + length] = array.array("f", values[at:at + length])
            at += length
        return vol


def singular_studies(k):
    """Indexes of the studies aged exactly SINGULAR_AGE: studies 3, 7, 11 and
    13 (0-based) as far as the set has them, topped up from the last studies,
    max(1, min(4, k - 5)) in all."""
    wanted = max(1, min(4, k - 5))
    chosen = [i for i in (3, 7, 11, 13) if i < k][:wanted]
    i = k - 1
    while len(chosen) < wanted:
        if i not in chosen:
            chosen.append(i)
        i -= 1
    return sorted(chosen)


def main():
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        sys.exit(__doc__)
    folder = args[0]
    options = {"--studies": 30, "--spacing": 2, "--seed": 1}
    rest = args[1:]
    while rest:
        if rest[0] not in options or len(rest) < 2:
            sys.exit(__doc__)
        options[rest[0]] = int(rest[1])
        rest = rest[2:]
    k, spacing, seed = options["--studies"], options["--spacing"], options["--seed"]
    if k < 3 or spacing < 1:
        sys.exit("make_study_set: at least 3 studies and a spacing of at least 1 mm")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(seed)
    brain = Brain(spacing)
    dims = brain.dims

    # Study-level facts: sample size and age; up to four studies share the age
    # at which the design becomes singular.
    sizes = [rng.randint(15, 120) for _ in range(k)]
    ages = [round(rng.uniform(20.0, 70.0), 1) for _ in range(k)]
    singular_group = singular_studies(k)
    for i in singular_group:
        ages[i] = SINGULAR_AGE

    float_header = header(dims, spacing, 16, 32, "vovId synthetic study")
    vertical = [1.0 + (z + 72.0) / 360.0 for z in brain.z]
    top = [z > 60.0 for z in brain.z]
    vertex = [z > 76.0 for z in brain.z]
    lateral = [x > 66.0 for x in brain.x]
    posterior = [y < -80.0 for y in brain.y]
    nan = float("nan")
    rows = []
    for i in range(k):
        scale = 4.0 / sizes[i]
        shift = ages[i] - SINGULAR_AGE
        effect, variance = [], []
        gauss = rng.gauss
        misses_top = i % 5 == 4
        in_singular_group = i in singular_group
        for v in range(brain.count):
            var = scale * vertical[v]
            if (vertex[v] and i >= 3) or (lateral[v] and not in_singular_group) or (misses_top and top[v]):
                effect.append(nan)
                variance.append(nan)
                continue
            y = brain.beta0[v] + brain.beta1[v] * shift + gauss(0.0, math.sqrt(brain.tau2[v] + var))
            if i == 2 and posterior[v]:
                var = 0.0
            effect.append(y)
            variance.append(var)
        name = "study_%02d" % (i + 1)
        write_image(os.path.join(folder, name + "_effect.nii.gz"), float_header, brain.volume(effect))
        write_image(os.path.join(folder, name + "_variance.nii.gz"), float_header, brain.volume(variance))
        kind = "between" if i % 3 else "within"
        rows.append('"Study %d, %d",%s_effect.nii.gz,%s_variance.nii.gz,%.1f,%s,%d'
                    % (i + 1, 1990 + i % 30, name, name, ages[i], kind, sizes[i]))
    with open(os.path.join(folder, "studies.csv"), "w", newline="") as f:
        f.write("study,effect,variance,age,design,n\r\n")
        for row in rows:
            f.write(row + "\r\n")

    mask = brain.volume([1.0] * brain.count)
    write_image(os.path.join(folder, "mask.nii.gz"), header(dims, spacing, 16, 32, "vovId synthetic brain mask"), mask)
    for name, values in (("truth_tau2", brain.tau2), ("truth_beta0", brain.beta0), ("truth_beta1", brain.beta1)):
        write_image(os.path.join(folder, name + ".nii.gz"), header(dims, spacing, 16, 32, "vovId " + name),
                    brain.volume(values))
    print("%s: %d studies on a %d x %d x %d grid of %d mm, %d brain voxels"
          % (folder, k, dims[0], dims[1], dims[2], spacing, brain.count))


if __name__ == "__main__":
    main()
