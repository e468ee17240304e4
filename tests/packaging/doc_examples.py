"""The examples of docs/examples (shown in the README) run and print what the
peers compute from the same inputs: nibabel for the image, SciPy's labelling
for the clusters, R's metafor for REML.

    doc_examples.py EXAMPLES_FOLDER DATA_FOLDER
"""
import os
import re
import subprocess
import sys
import tempfile

import nibabel
import numpy
from scipy import ndimage

failures = []


def run(program, *args):
    result = subprocess.run([program, *args], capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(f"{os.path.basename(program)} exited with {result.returncode}: {result.stderr}")
    return result.stdout


def check(condition, message):
    if not condition:
        failures.append(message)


def clusters_of(zmap):
    """Sizes and sums of the 26-connected clusters of the positive voxels, largest sum first."""
    labels, count = ndimage.label(zmap > 0, structure=numpy.ones((3, 3, 3)))
    index = numpy.arange(1, count + 1)
    sizes = ndimage.sum_labels(numpy.ones_like(zmap), labels, index)
    sums = ndimage.sum_labels(zmap, labels, index)
    order = numpy.argsort(-sums, kind="stable")
    return [(int(sizes[k]), float(sums[k])) for k in order]


def main():
    examples, data = sys.argv[1], sys.argv[2]
    mask_path = os.path.join(data, "brain_mask_2mm.nii.gz")
    zmap_path = os.path.join(data, "report_zmap_2mm.nii.gz")
    atlas_path = os.path.join(data, "report_atlas_2mm.nii.gz")

    mask = nibabel.load(mask_path)
    values = numpy.asarray(mask.dataobj)
    nx, ny, nz = mask.shape[:3]
    expected = f"{nx} x {ny} x {nz} voxels of {mask.header.get_zooms()[0]:g} mm, {numpy.count_nonzero(values)} non-zero"
    got = run(os.path.join(examples, "example_read_image"), mask_path).strip()
    check(got == expected, f"read_image printed '{got}', nibabel gives '{expected}'")

    zmap = numpy.asarray(nibabel.load(zmap_path).dataobj, dtype=numpy.float64)
    peer = clusters_of(zmap)
    lines = run(os.path.join(examples, "example_label_clusters"), zmap_path).splitlines()
    check(lines[:1] == [f"{len(peer)} clusters"], f"label_clusters reported {lines[:1]}, SciPy finds {len(peer)}")
    for k, (size, total) in enumerate(peer):
        line = lines[k + 1] if k + 1 < len(lines) else ""
        m = re.fullmatch(rf"cluster {k + 1}: (\d+) voxels, sum (\S+)", line)
        check(m is not None and int(m.group(1)) == size and abs(float(m.group(2)) - total) <= 0.06,
              f"label_clusters line '{line}', SciPy gives {size} voxels, sum {total:.3f}")

    with tempfile.TemporaryDirectory() as work:
        page = os.path.join(work, "page.html")
        got = run(os.path.join(examples, "example_cluster_page"), zmap_path, atlas_path, page).strip()
        check(got == f"{page}: {len(peer)} clusters", f"cluster_page printed '{got}', SciPy finds {len(peer)}")
        with open(page, encoding="utf-8") as f:
            html = f.read()
        check(html.startswith("<!DOCTYPE html>") and html.endswith("</html>\n"), "cluster_page wrote no whole page")

    y = "c(0.32, 0.11, 0.58, -0.05, 0.41)"
    v = "c(0.02, 0.05, 0.03, 0.04, 0.025)"
    r = subprocess.run(["Rscript", "-e", f"suppressMessages(library(metafor)); f <- rma(yi = {y}, vi = {v}, "
                        "method = 'REML'); cat(f$tau2, f$QE)"], capture_output=True, text=True, check=True)
    tau2, q = map(float, r.stdout.split())
    got = run(os.path.join(examples, "example_reml")).strip()
    m = re.fullmatch(r"tau\^2 = (\S+), Q = (\S+) on 4 degrees of freedom", got)
    check(m is not None and abs(float(m.group(1)) - tau2) < 1e-4 and abs(float(m.group(2)) - q) < 2e-3,
          f"reml printed '{got}', metafor gives tau^2 {tau2:.6f}, Q {q:.6f}")

    for failure in failures:
        print(failure)
    if not failures:
        print("the examples print what nibabel, SciPy and metafor compute")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
