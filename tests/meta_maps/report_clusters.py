#!/usr/bin/python3
"""meta_maps --report against a direct thresholding of the z map it writes.

Generates the synthetic study set (data/make_study_set.py, 4 mm grid), runs
meta_maps with --report, reads its intercept z map with nibabel and checks
the page PREFIX_report.html:

  - each of its two reports (positive z in mode 2, negative z negated in mode 3)
    lists exactly the clusters that SciPy's 26-connected labelling of the map
    thresholded at z >= Z (z <= -Z) gives: peak coordinates in millimetres,
    peak z (negative z printed as they are), size, and P, the one-sided p-value
    of the peak's z from SciPy, to the float resolution of the report's
    probability map; in order of decreasing sum of |z|; the heading's
    thresholds and relation words;
  - its figures, slices and sections are those cluster_report draws for the
    same thresholded maps, with the mask as background when one is given and
    with none otherwise (the P cells aside, which are checked against SciPy);
  - with a threshold above every |z| both reports say "(none)".

    report_clusters.py META_MAPS CLUSTER_REPORT SOURCE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

import nibabel
import numpy
from scipy import ndimage
from scipy.stats import norm

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(argv):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        print("FAIL: %s ended with status %d\n%s%s" % (argv[0], result.returncode, result.stdout, result.stderr))
        sys.exit(1)
    return result.stdout


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def section(html, prefix):
    """The cluster section of the report whose ids start with prefix."""
    found = re.search(r'<div id="%sclusters" class="clusters">(.*?)</div>\n<script>\n' % prefix, html, re.S)
    if not found:
        print("FAIL: no section %sclusters in the page" % prefix)
        sys.exit(1)
    return found.group(1)


ROW = re.compile(r'<tr><td>(-?\d+),(-?\d+),(-?\d+)</td><td>(-?[\d.]+)</td><td>([^<]+)</td><td>(\d+)</td>'
                 r'<td style="text-align:justify">')


def cluster_rows(text):
    """(x, y, z, value text, P text, size) of each cluster row, in order."""
    return [(int(m[0]), int(m[1]), int(m[2]), m[3], m[4], int(m[5])) for m in ROW.findall(text)]


def expected_clusters(values, affine):
    """Clusters of the positive voxels of values, as the report lists them:
    (x, y, z of the peak, peak value, size, sum), by decreasing sum."""
    labels, count = ndimage.label(values > 0, structure=numpy.ones((3, 3, 3)))
    clusters = []
    for k in range(1, count + 1):
        inside = numpy.argwhere(labels == k)
        cluster_values = values[tuple(inside.T)]
        peak = inside[int(numpy.argmax(cluster_values))]
        xyz = numpy.rint(affine[:3, :3] @ peak + affine[:3, 3]).astype(int)
        clusters.append((int(xyz[0]), int(xyz[1]), int(xyz[2]), float(cluster_values.max()), len(inside),
                         float(cluster_values.astype(numpy.float64).sum())))
    clusters.sort(key=lambda c: -c[5])
    return clusters


def check_report(html, name, values, affine, threshold, negated):
    """The report of one sign against SciPy's clusters of values (the map as
    the report takes it: |z| at the voxels of that sign, 0 elsewhere)."""
    text = section(html, name + "-")
    rows = cluster_rows(text)
    expected = expected_clusters(values, affine)
    check(len(rows) == len(expected), "%s: %d clusters, SciPy finds %d" % (name, len(rows), len(expected)))
    sign = -1.0 if negated else 1.0
    shown = sorted((r[0], r[1], r[2], r[3], r[5]) for r in rows)
    wanted = sorted((c[0], c[1], c[2], "%.3f" % (sign * numpy.float32(c[3])), c[4]) for c in expected)
    check(shown == wanted, "%s: the clusters differ from SciPy's: %s" % (
        name, [pair for pair in zip(shown, wanted) if pair[0] != pair[1]][:5]))
    # Listed by decreasing sum (the report sums in single precision).
    sums = {(c[0], c[1], c[2]): c[5] for c in expected}
    listed = [sums.get((r[0], r[1], r[2]), 0.0) for r in rows]
    for a, b in zip(listed, listed[1:]):
        check(a >= b - 1e-4 * abs(a), "%s: clusters out of order of their sums (%g before %g)" % (name, a, b))
    # P: the one-sided p-value of the peak's z, Phi(-|z|), as 1 - q with q
    # the float nearest Phi(|z|): within a float step near 1 (2^-24), and
    # "~0" only where q rounds to 1.
    peaks = {(c[0], c[1], c[2]): c[3] for c in expected}
    for r in rows:
        p = norm.sf(peaks.get((r[0], r[1], r[2]), numpy.inf))
        if r[4] == "~0":
            check(p < 2.0 ** -24, "%s: P ~0 at %s where Phi(-|z|) = %g" % (name, r[:3], p))
        else:
            check(abs(float(r[4]) - p) <= 2.0 ** -24 + 5e-10,
                  "%s: P %s at %s, Phi(-|z|) = %.9f" % (name, r[4], r[:3], p))
    # The heading: the smallest cluster, the smallest |z| shown and the
    # smallest cluster peak, negated in mode 3 with the relation "&le;".
    if expected:
        relation = "&le;" if negated else "&ge;"
        low = numpy.float32(values[values > 0].min())
        low_peak = numpy.float32(min(c[3] for c in expected))
        heading = ("Blobs of &ge; %d voxels with all voxels DEZ-Z %s %.3f and all peaks DEZ-Z %s %.3f " % (
            min(c[4] for c in expected), relation, sign * low, relation, sign * low_peak))
        check(heading in text, "%s: no heading '%s'" % (name, heading))
        check(low >= threshold, "%s: a voxel below the threshold" % name)
    else:
        check("<tr><td>(none)</td></tr>" in text, "%s: no '(none)' row for a map without clusters" % name)
    return len(rows)


def blank_p(text):
    """The P cells of a section blanked (checked against SciPy instead)."""
    return re.sub(r'</td><td>(~0|0\.\d{9})</td>', '</td><td>P</td>', text)


def without_ids(text):
    return re.sub(r"(ShowHide\('|id=\")c\d+", r"\1c", text)


FIGURE_PARTS = [r'<img id="%sprojection-(sagittal|coronal|axial)"[^>]*src="(data:[^"]+)"',
                r'<img id="%slegend-scale"[^>]*src="(data:[^"]+)"',
                r'ZvFigure%s\.sheets = \[(.*?)\];']


def figure(html, prefix, variable):
    """The figure's images and the slice sheets of one report."""
    parts = []
    for pattern in FIGURE_PARTS:
        key = variable if "ZvFigure" in pattern else prefix
        parts.append(re.findall(pattern % re.escape(key), html, re.S))
    return parts


def same_as_cluster_report(cluster_report, html, name, values, probability, z_image, background, work, mode):
    """The report of one sign draws what cluster_report draws for the same
    thresholded map and background."""
    map_path = os.path.join(work, name + "_map.nii.gz")
    q_path = os.path.join(work, name + "_q.nii.gz")
    page_path = os.path.join(work, name + "_page.html")
    for path, data in ((map_path, values), (q_path, probability)):
        image = nibabel.Nifti1Image(data.astype(numpy.float32), z_image.affine, z_image.header)
        image.header.set_intent("none")
        nibabel.save(image, path)
    argv = [cluster_report, map_path, str(mode), page_path, "--probability", q_path]
    if background is not None:
        argv += ["--background", background]
    run(argv)
    alone = read(page_path)
    check(figure(html, name + "-", "_" + name) == figure(alone, "", ""),
          "%s: the figure or slices differ from cluster_report's" % name)
    check(blank_p(without_ids(section(html, name + "-"))) == blank_p(without_ids(section(alone, ""))),
          "%s: the section differs from cluster_report's" % name)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    meta_maps, cluster_report, source = sys.argv[1:]
    with tempfile.TemporaryDirectory() as work:
        studies = os.path.join(work, "studies")
        run(["/usr/bin/python3", os.path.join(source, "data", "make_study_set.py"), studies, "--studies", "20",
             "--spacing", "4", "--seed", "3"])
        table, mask = os.path.join(studies, "studies.csv"), os.path.join(studies, "mask.nii.gz")
        cases = [("masked", 3.1, ["--mask", mask], mask), ("unmasked", 3.5, [], None), ("none", 1000.0, [], None)]
        for case, threshold, options, background in cases:
            prefix = os.path.join(work, case)
            summary = run([meta_maps, table, prefix, "--moderators", "age", "--threads", "2",
                           "--report", "%g" % threshold] + options)
            html = read(prefix + "_report.html")
            z_image = nibabel.load(prefix + "_z0.nii.gz")
            z = numpy.asanyarray(z_image.dataobj).astype(numpy.float32)
            with numpy.errstate(invalid="ignore"):
                positive = numpy.where(z >= threshold, z, numpy.float32(0))
                negative = numpy.where(z <= -threshold, -z, numpy.float32(0))
            affine = z_image.affine
            found_positive = check_report(html, "positive", positive, affine, threshold, False)
            found_negative = check_report(html, "negative", negative, affine, threshold, True)
            line = "Report: %s_report.html: %d clusters of z >= %g, %d of z <= -%g" % (
                prefix, found_positive, threshold, found_negative, threshold)
            check(line in summary, "%s: the summary lacks '%s':\n%s" % (case, line, summary))
            check("1-p" not in summary, "%s: the report's probability lines reached the summary" % case)
            if case == "none":
                check(found_positive == 0 and found_negative == 0, "clusters above every |z|")
                continue
            check(found_positive > 5 and found_negative > 5, "%s: too few clusters to compare (%d, %d)" % (
                case, found_positive, found_negative))
            with numpy.errstate(invalid="ignore"):
                probability = numpy.where((positive > 0) | (negative > 0),
                                          norm.cdf(numpy.abs(z.astype(numpy.float64))), 0.0)
            same_as_cluster_report(cluster_report, html, "positive", positive, probability, z_image, background,
                                   work, 2)
            same_as_cluster_report(cluster_report, html, "negative", negative, probability, z_image, background,
                                   work, 3)
            print("%s, |z| >= %g: %d positive and %d negative clusters as SciPy finds them" % (
                case, threshold, found_positive, found_negative))
    for f in failures[:30]:
        print("FAIL: " + f)
    if failures:
        print("%d failures" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
