#!/usr/bin/python3
"""Runs data/make_study_set.py for every study count from 3 to 16, and 30, on
a 6 mm grid, and checks each set against what its description promises, read
back with nibabel: the table lists every study with its two images; as many
studies as max(1, min(4, K - 5)) are aged exactly 40, and beyond x = 66 mm only
they have data; above z = 76 mm only the first three studies have data; every
fifth study has no data above z = 60 mm; below that every study has data at
every brain voxel. A count below 3 is refused.

    study_set_sizes.py <source folder> <work folder>
"""
import csv
import os
import shutil
import subprocess
import sys

import nibabel as nib
import numpy as np


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def world(image):
    """x, y, z in millimetres of every voxel of the image, each shaped as its data."""
    ijk = np.indices(image.shape[:3]).reshape(3, -1)
    xyz = image.affine[:3, :3] @ ijk + image.affine[:3, 3:4]
    return [c.reshape(image.shape[:3]) for c in xyz]


def check(generator, folder, k):
    shutil.rmtree(folder, ignore_errors=True)
    run = subprocess.run(["/usr/bin/python3", generator, folder, "--studies", str(k), "--spacing", "6",
                          "--seed", str(k)], capture_output=True, text=True)
    if run.returncode != 0:
        fail("%d studies: the generator ended with %d: %s" % (k, run.returncode, run.stderr[-500:]))
    with open(os.path.join(folder, "studies.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    if len(rows) != k:
        fail("%d studies: the table lists %d" % (k, len(rows)))
    mask_image = nib.load(os.path.join(folder, "mask.nii.gz"))
    brain = np.asarray(mask_image.dataobj) != 0
    x, _, z = world(mask_image)
    lateral, vertex, top = brain & (x > 66), brain & (z > 76), brain & (z > 60)
    if not (lateral.any() and vertex.any() and (top & ~vertex).any()):
        fail("%d studies: the grid has no voxel of one of the special regions" % k)
    aged_40 = [i for i, row in enumerate(rows) if float(row["age"]) == 40.0]
    if len(aged_40) != max(1, min(4, k - 5)):
        fail("%d studies: %d are aged 40 (%s)" % (k, len(aged_40), aged_40))
    for i, row in enumerate(rows):
        effect = np.asarray(nib.load(os.path.join(folder, row["effect"])).dataobj)
        variance = np.asarray(nib.load(os.path.join(folder, row["variance"])).dataobj)
        has_data = np.isfinite(effect) & np.isfinite(variance)
        if (has_data[lateral].any() or i in aged_40) != (i in aged_40) or \
                (i in aged_40 and not has_data[lateral & ~top].all()):
            fail("%d studies: study %d %s data beyond x = 66 mm" % (k, i + 1, "has" if i not in aged_40 else "lacks"))
        if has_data[vertex & ~lateral].any() != (i < 3):
            fail("%d studies: study %d and the data above z = 76 mm" % (k, i + 1))
        if i % 5 == 4 and has_data[top].any():
            fail("%d studies: study %d, a fifth study, has data above z = 60 mm" % (k, i + 1))
        if not has_data[brain & ~top & ~lateral].all():
            fail("%d studies: study %d lacks data below z = 60 mm" % (k, i + 1))


def main():
    if len(sys.argv) != 3:
        fail("usage: study_set_sizes.py source-folder work-folder")
    generator = os.path.join(sys.argv[1], "data", "make_study_set.py")
    work = sys.argv[2]
    os.makedirs(work, exist_ok=True)
    for k in list(range(3, 17)) + [30]:
        check(generator, os.path.join(work, "set_%d" % k), k)
    refused = subprocess.run(["/usr/bin/python3", generator, os.path.join(work, "set_2"), "--studies", "2"],
                             capture_output=True, text=True)
    if refused.returncode == 0 or "at least 3 studies" not in refused.stderr:
        fail("2 studies were not refused: status %d, %s" % (refused.returncode, refused.stderr))
    print("ok: study sets of 3 to 16 and 30 studies")


if __name__ == "__main__":
    main()
