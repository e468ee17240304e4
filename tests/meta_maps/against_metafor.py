#!/usr/bin/python3
"""meta_maps against metafor, end to end: generates the synthetic study set
(data/make_study_set.py, 4 mm grid), runs the tool with and without the
moderator, reads its maps with nibabel, and refits sampled voxels of every
region of the set with R's metafor rma(method = "REML") on the same studies.

    against_metafor.py META_MAPS SOURCE_DIR

Checks, at every sampled voxel: tau2, each beta, se, z, p and Q agree within
1e-4 relative (with an absolute floor for values that are zero in theory);
k is the number of studies with a finite effect and a positive variance;
iter holds the steps of each fitted voxel (at least one, negative where the
safeguarded search ran); voxels with too few studies or a singular design
hold NaN in every map but k.
Also checks the maps' grid, data type and intent codes. Exit status 0 when
all agree, 1 otherwise, 77 (skipped) without Rscript or metafor.
"""
import os
import subprocess
import sys
import tempfile

import nibabel
import numpy

RSCRIPT = "/usr/bin/Rscript"
RELATIVE = 1e-4

failures = []
worst = [0.0, ""]  # largest relative difference seen, and where


def check(condition, message):
    if not condition:
        failures.append(message)


def close(ours, theirs, floor, what):
    """Relative agreement, with an absolute floor for values near zero."""
    scale = max(abs(theirs), floor)
    ok = abs(ours - theirs) <= RELATIVE * scale
    if scale > 0 and abs(ours - theirs) / scale > worst[0]:
        worst[:] = [abs(ours - theirs) / scale, what]
    check(ok, "%s: meta_maps %.9g, metafor %.9g" % (what, ours, theirs))


def load(path):
    image = nibabel.load(path)
    return image, numpy.asanyarray(image.dataobj)


def sample_voxels(folder, count_per_region):
    """Brain voxel indexes (i, j, k) from every region the set defines."""
    mask_image, mask = load(os.path.join(folder, "mask.nii.gz"))
    _, tau2 = load(os.path.join(folder, "truth_tau2.nii.gz"))
    _, beta1 = load(os.path.join(folder, "truth_beta1.nii.gz"))
    affine = mask_image.affine
    ijk = numpy.argwhere(mask != 0)
    xyz = ijk @ affine[:3, :3].T + affine[:3, 3]
    x, y, z = xyz[:, 0], xyz[:, 1], xyz[:, 2]
    t = tau2[tuple(ijk.T)]
    b = beta1[tuple(ijk.T)]
    regions = {
        "large tau2": t > 100,
        "tau2 = 0": (t == 0) & (x < 60),
        "moderated": (b != 0) & (z < 60),
        "missing studies": (z > 60) & (z <= 76) & (x < 60) & (t < 100),
        "zero variance": (y < -80) & (x < 60) & (z < 60),
        "too few studies": z > 76,
        "singular design": x > 66,
        "anywhere": numpy.ones(len(t), dtype=bool),
    }
    rng = numpy.random.default_rng(7)
    chosen = []
    for name, selected in regions.items():
        where = numpy.flatnonzero(selected)
        check(len(where) > 0, "the study set has no voxel in the region '%s'" % name)
        for w in rng.choice(where, size=min(count_per_region, len(where)), replace=False):
            chosen.append((name, tuple(int(c) for c in ijk[w])))
    return chosen


def run_tool(tool, table, prefix, moderators):
    command = [tool, table, prefix, "--mask", os.path.join(os.path.dirname(table), "mask.nii.gz")]
    if moderators:
        command += ["--moderators", ",".join(moderators)]
    done = subprocess.run(command, capture_output=True, text=True)
    check(done.returncode == 0, "meta_maps ended with status %d: %s%s" % (done.returncode, done.stdout, done.stderr))
    return done.stdout


def metafor(rows, moderated):
    """rows: one (ys, vs, ages) per voxel; returns per voxel the numbers
    tau2, beta..., se..., z..., p..., QE from rma(method = "REML")."""
    lines = ["suppressMessages(library(metafor))", "fit <- function(y, v, a) {"]
    if moderated:
        lines.append("  r <- rma(y, v, mods = ~ a, method = 'REML',")
    else:
        lines.append("  r <- rma(y, v, method = 'REML',")
    lines += ["           control = list(threshold = 1e-12, maxiter = 10000))",
              "  cat(sprintf('%.17g', c(r$tau2, r$beta, r$se, r$zval, r$pval, r$QE)), '\\n')",
              "}"]
    vector = lambda values: "c(" + ", ".join("%.9g" % v for v in values) + ")"
    for ys, vs, ages in rows:
        lines.append("fit(%s, %s, %s)" % (vector(ys), vector(vs), vector(ages)))
    with tempfile.NamedTemporaryFile("w", suffix=".R", delete=False) as f:
        f.write("\n".join(lines) + "\n")
        script = f.name
    try:
        done = subprocess.run([RSCRIPT, "--vanilla", script], capture_output=True, text=True)
    finally:
        os.remove(script)
    if done.returncode != 0:
        sys.exit("Rscript failed:\n" + done.stderr)
    return [[float(w) for w in line.split()] for line in done.stdout.splitlines() if line.strip()]


def compare(tool, folder, work, moderators):
    table = os.path.join(folder, "studies.csv")
    prefix = os.path.join(work, "mod" if moderators else "plain")
    summary = run_tool(tool, table, prefix, moderators)
    check("Voxels fitted:" in summary, "no summary on standard output: %r" % summary)
    p = 1 + len(moderators)
    names = ["tau2", "q", "k"] + ["%s%d" % (n, j) for j in range(p) for n in ("beta", "se", "z", "p")] + ["iter"]
    maps = {}
    reference, _ = load(os.path.join(folder, "mask.nii.gz"))
    for name in names:
        image, data = load("%s_%s.nii.gz" % (prefix, name))
        maps[name] = data
        check(image.get_data_dtype() == numpy.float32, "%s is not float32" % name)
        check(numpy.allclose(image.get_sform(), reference.get_sform()), "%s has another sform" % name)
        check(numpy.allclose(image.get_qform(), reference.get_qform()), "%s has another qform" % name)
        intent = image.header["intent_code"]
        expected = 5 if name.startswith("z") else 22 if name.startswith("p") else None
        if expected is not None:
            check(intent == expected, "%s has intent code %d, not %d" % (name, intent, expected))

    lines = open(table, newline="").read().split("\r\n")
    ages = [float(line.rsplit(",", 3)[1]) for line in lines[1:] if line]
    studies = len(ages)
    effects = [load(os.path.join(folder, "study_%02d_effect.nii.gz" % (i + 1)))[1] for i in range(studies)]
    variances = [load(os.path.join(folder, "study_%02d_variance.nii.gz" % (i + 1)))[1] for i in range(studies)]
    needed = max(3, p + 2)

    fitted, rows = [], []
    for region, v in sample_voxels(folder, 6):
        ys = [float(effects[i][v]) for i in range(studies)]
        vs = [float(variances[i][v]) for i in range(studies)]
        use = [i for i in range(studies) if numpy.isfinite(ys[i]) and numpy.isfinite(vs[i]) and vs[i] > 0]
        where = "%s voxel %s (%s)" % (region, v, "moderator" if moderators else "intercept only")
        check(maps["k"][v] == len(use), "%s: k %g, %d studies count" % (where, maps["k"][v], len(use)))
        singular = p > 1 and len(set(ages[i] for i in use)) < 2
        if len(use) < needed or singular:
            for name in names:
                if name != "k":
                    check(numpy.isnan(maps[name][v]), "%s: %s is %g, not NaN" % (where, name, maps[name][v]))
            if region in ("too few studies", "singular design"):
                continue
            check(False, "%s: not fitted" % where)
            continue
        steps = float(maps["iter"][v])
        check(numpy.isfinite(steps) and abs(steps) >= 1, "%s: iter is %g at a fitted voxel" % (where, steps))
        fitted.append((where, v))
        rows.append(([ys[i] for i in use], [vs[i] for i in use], [ages[i] for i in use]))
    check(len(rows) >= 20, "only %d sampled voxels could be fitted" % len(rows))

    for (where, v), numbers in zip(fitted, metafor(rows, bool(moderators))):
        tau2, rest = numbers[0], numbers[1:]
        beta, se, z, pv, q = rest[0:p], rest[p:2 * p], rest[2 * p:3 * p], rest[3 * p:4 * p], rest[4 * p]
        # tau2 is 0 in theory at the boundary; both estimates then sit within
        # their stopping rules of it.
        close(float(maps["tau2"][v]), tau2, 1e-6, where + " tau2")
        close(float(maps["q"][v]), q, 1e-3, where + " Q")
        for j in range(p):
            close(float(maps["beta%d" % j][v]), beta[j], 1e-4, "%s beta%d" % (where, j))
            close(float(maps["se%d" % j][v]), se[j], 0.0, "%s se%d" % (where, j))
            close(float(maps["z%d" % j][v]), z[j], 1e-3, "%s z%d" % (where, j))
            # Single-precision maps hold p-values down to about 1e-38.
            close(float(maps["p%d" % j][v]), pv[j], 1e-35, "%s p%d" % (where, j))
    return len(rows)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tool, source = sys.argv[1], sys.argv[2]
    if not os.access(RSCRIPT, os.X_OK):
        print("skipped: %s is not installed" % RSCRIPT)
        sys.exit(77)
    if subprocess.run([RSCRIPT, "-e", "library(metafor)"], capture_output=True).returncode != 0:
        print("skipped: the R package metafor is not installed (Debian package r-cran-metafor)")
        sys.exit(77)
    with tempfile.TemporaryDirectory() as work:
        folder = os.path.join(work, "studies")
        subprocess.run(["/usr/bin/python3", os.path.join(source, "data", "make_study_set.py"), folder,
                        "--studies", "20", "--spacing", "4", "--seed", "3"], check=True, capture_output=True)
        counts = [compare(tool, folder, work, ["age"]), compare(tool, folder, work, [])]
    for f in failures[:40]:
        print(f)
    if failures:
        print("%d disagreements" % len(failures))
        sys.exit(1)
    print("meta_maps agrees with metafor at %d voxels with the moderator and %d without" % tuple(counts))
    print("largest relative difference %.3g (%s)" % tuple(worst))


if __name__ == "__main__":
    main()
