#!/usr/bin/python3
"""meta_maps's permutation test against a model of it written here in NumPy and
SciPy, on a small map with two blobs:

    against_model.py META_MAPS WORK_FOLDER

A 12 x 12 x 12 grid, a mask that leaves out its corners, k = 10 studies with a
positive blob, a negative blob and noise, a few studies missing here and there
and a few voxels with too few studies. meta_maps runs all 1,024 sign flips
(--permutations 1024, exhaustive) of three models: REML with z tests; DL with
Knapp and Hartung's t tests; and Stouffer's z of the studies' z maps
(effect / sqrt(variance)) weighted by sqrt(n). The model refits every voxel
under every sign vector in double precision (a vectorised REML, Fisher scoring
to convergence, the boundary compared; DL and its adjusted t in closed form;
Stouffer's sum w z / sqrt(sum w^2)), takes TFCE by brute force (at each
distinct value of a map, the voxels at or above it labelled by
scipy.ndimage.label with face connectivity, each component adding its share of
the integral) and clusters by scipy.ndimage.label (3 x 3 x 3), and counts
p-values as metafor's permutest counts them. pperm, pfwe, ptfce and pclust
must equal the model's at every voxel; TFCE and the null distribution agree to
rounding; pfdr equals R's p.adjust(p, method = "BH") of the p map over the
fitted voxels (when R is installed). Exits 0 when all agree, 1 otherwise, 77
when NumPy, SciPy or nibabel is missing.
"""
import multiprocessing
import os
import subprocess
import sys

try:
    import nibabel
    import numpy
    from scipy import ndimage, optimize
except ImportError as missing:
    print("skipped: %s" % missing)
    sys.exit(77)

TOLERANCE = 1.4901161193847656e-08  # metafor's comptol, sqrt(double epsilon)
SIZE = 12
STUDIES = 10
CLUSTER_Z = 2.5
E, H = 0.5, 2.0
SIZES = [12, 40, 25, 9, 33, 18, 60, 15, 22, 30]


def make_studies(folder):
    """Images of the studies and their table; returns the mask and the affine."""
    rng = numpy.random.default_rng(2024)
    affine = numpy.diag([-2.0, 2.0, 2.0, 1.0])
    affine[:3, 3] = [11.0, -11.0, -11.0]
    i, j, k = numpy.meshgrid(numpy.arange(SIZE), numpy.arange(SIZE), numpy.arange(SIZE), indexing="ij")
    centre = (SIZE - 1) / 2.0
    mask = ((i - centre) ** 2 + (j - centre) ** 2 + (k - centre) ** 2) <= 1.3 * centre**2
    blob = lambda ci, cj, ck: numpy.exp(-((i - ci) ** 2 + (j - cj) ** 2 + (k - ck) ** 2) / 6.0)
    mean = 0.9 * blob(3, 4, 4) - 0.8 * blob(8, 7, 8)
    rows, z_rows = ["study,effect,variance"], ["study,z,n"]
    for s in range(STUDIES):
        variance = rng.uniform(0.04, 0.2, mask.shape)
        effect = mean + numpy.sqrt(0.02 + variance) * rng.standard_normal(mask.shape)
        # Missing here and there; a corner region where only two studies count.
        effect[rng.random(mask.shape) < 0.03] = numpy.nan
        if s >= 2:
            effect[:3, :3, 5:8] = numpy.nan
        if s == 4:
            variance[6, 6, 6] = 0.0
        effect[~mask] = 0.0
        variance[~mask] = 0.0
        with numpy.errstate(divide="ignore", invalid="ignore"):
            z = numpy.where(variance > 0, effect / numpy.sqrt(variance), numpy.nan)
        z[~mask] = 0.0
        for name, data in (("effect", effect), ("variance", variance), ("z", z)):
            nibabel.save(nibabel.Nifti1Image(data.astype(numpy.float32), affine),
                         os.path.join(folder, "s%d_%s.nii.gz" % (s, name)))
        rows.append("s%d,s%d_effect.nii.gz,s%d_variance.nii.gz" % (s, s, s))
        z_rows.append("s%d,s%d_z.nii.gz,%d" % (s, s, SIZES[s]))
    nibabel.save(nibabel.Nifti1Image(mask.astype(numpy.uint8), affine), os.path.join(folder, "mask.nii.gz"))
    for table, lines in (("studies.csv", rows), ("z_studies.csv", z_rows)):
        with open(os.path.join(folder, table), "w") as f:
            f.write("\n".join(lines) + "\n")
    return mask


def read_studies(folder, mask, combined):
    """Effects and variances (or z, with weights sqrt(n) in V) of the masked
    voxels as float32 read back in double, the studies that count at each,
    and the voxels fitted (>= 3)."""
    def volume(s, name):
        return numpy.asanyarray(nibabel.load(os.path.join(folder, "s%d_%s.nii.gz" % (s, name))).dataobj)
    if combined:
        Y = numpy.stack([volume(s, "z")[mask] for s in range(STUDIES)], 1).astype(numpy.float64)
        V = numpy.tile(numpy.sqrt(numpy.array(SIZES, numpy.float64)), (len(Y), 1))
    else:
        Y = numpy.stack([volume(s, "effect")[mask] for s in range(STUDIES)], 1).astype(numpy.float64)
        V = numpy.stack([volume(s, "variance")[mask] for s in range(STUDIES)], 1).astype(numpy.float64)
    valid = numpy.isfinite(Y) & numpy.isfinite(V) & (V > 0)
    Y = numpy.where(valid, Y, 0.0)
    V = numpy.where(valid, V, 1.0)
    return Y, V, valid, valid.sum(1) >= 3


def reml_z(Y, V, valid):
    """The intercept's z at the REML estimate of tau2, row by row: Fisher
    scoring from max(0, var(y) - mean(v)), steps that would make tau2
    negative halved, until the step is below 1e-13 of tau2 + mean(v); a row
    where scoring does not settle within 500 steps (it can swing around the
    maximum for ever) is maximised on a grid of tau2 refined by Brent's
    method; then tau2 = 0 where the restricted likelihood is higher there."""
    count = valid.sum(1)
    mean_y = (Y * valid).sum(1) / count
    mean_v = (V * valid).sum(1) / count
    ss = (((Y - mean_y[:, None]) * valid) ** 2).sum(1)
    tau2 = numpy.maximum(0.0, ss / (count - 1) - mean_v)
    active = numpy.ones(len(Y), bool)
    for _ in range(500):
        if not active.any():
            break
        t, y, v, m = tau2[active], Y[active], V[active], valid[active]
        w = m / (t[:, None] + v)
        sw, sw2, sw3 = w.sum(1), (w**2).sum(1), (w**3).sum(1)
        beta = (w * y).sum(1) / sw
        ypy = ((w * (y - beta[:, None])) ** 2).sum(1)
        trace_p = sw - sw2 / sw
        trace_pp = sw2 - 2.0 * sw3 / sw + (sw2 / sw) ** 2
        step = (ypy - trace_p) / trace_pp
        stuck = (t == 0.0) & (step < 0.0)
        step[stuck] = 0.0
        while True:
            below = t + step < 0.0
            if not below.any():
                break
            step[below] *= 0.5
        new = t + step
        done = stuck | (numpy.abs(step) <= 1e-13 * (new + mean_v[active]))
        tau2[active] = new
        active[numpy.flatnonzero(active)[done]] = False

    def loglik(t, rows=slice(None)):
        w = valid[rows] / (t[:, None] + V[rows])
        sw = w.sum(1)
        beta = (w * Y[rows]).sum(1) / sw
        return -0.5 * ((numpy.log(t[:, None] + V[rows]) * valid[rows]).sum(1) + numpy.log(sw)
                       + (w * (Y[rows] - beta[:, None]) ** 2).sum(1))

    for row in numpy.flatnonzero(active):
        one = slice(row, row + 1)
        grid = numpy.concatenate(([0.0], numpy.geomspace(1e-6, 10.0 * (ss[row] + 1.0), 400)))
        values = numpy.array([loglik(numpy.array([t]), one)[0] for t in grid])
        best = int(values.argmax())
        found = optimize.minimize_scalar(lambda t: -loglik(numpy.array([t]), one)[0], method="bounded",
                                         bounds=(grid[max(best - 1, 0)], grid[min(best + 1, len(grid) - 1)]),
                                         options={"xatol": 1e-14})
        tau2[row] = found.x if -found.fun > values[best] else grid[best]

    zero = numpy.zeros_like(tau2)
    tau2 = numpy.where(loglik(zero) > loglik(tau2), 0.0, tau2)
    w = valid / (tau2[:, None] + V)
    sw = w.sum(1)
    return (w * Y).sum(1) / sw * numpy.sqrt(sw)


def dl_knha_t(Y, V, valid):
    """The intercept's Knapp-Hartung t at the DerSimonian-Laird tau2, row by
    row: tau2 = max(0, (Q - (k - 1)) / (sum w - sum w^2 / sum w)) with w = 1 /
    v, then t = beta / sqrt(s2 / sum w*) with w* = 1 / (v + tau2) and s2 the
    weighted residual sum of squares over k - 1."""
    count = valid.sum(1)
    w = valid / V
    sw = w.sum(1)
    beta = (w * Y).sum(1) / sw
    q = (w * (Y - beta[:, None]) ** 2).sum(1)
    tau2 = numpy.maximum(0.0, (q - (count - 1)) / (sw - (w**2).sum(1) / sw))
    w = valid / (V + tau2[:, None])
    sw = w.sum(1)
    beta = (w * Y).sum(1) / sw
    s2 = (w * (Y - beta[:, None]) ** 2).sum(1) / (count - 1)
    return beta / numpy.sqrt(s2 / sw)


def stouffer_z(Y, W, valid):
    """Stouffer's z of the rows' z with weights W: sum w z / sqrt(sum w^2)."""
    W = W * valid
    return (W * Y).sum(1) / numpy.sqrt((W**2).sum(1))


# The models: their name, meta_maps's options, the statistic's map, its p
# map and false-discovery map, whether the studies are z maps, the refit.
MODELS = [
    ("REML with z tests", [], "z0", "p0", "pfdr0", False, "reml"),
    ("DL with knha tests", ["--method", "DL", "--test", "knha"], "t0", "p0", "pfdr0", False, "dl_knha"),
    ("Stouffer's z weighted by sqrt(n)", ["--combine", "stouffer"], "z", "p", "pfdr", True, "stouffer"),
]
REFITS = {"reml": reml_z, "dl_knha": dl_knha_t, "stouffer": stouffer_z}


def tfce_brute_force(volume):
    """TFCE of a volume (NaN outside) by its definition: at each distinct
    value h_j of each sign's part, each component of the voxels at or above
    it (face connectivity), of e voxels, adds e^E (h_j^(H+1) - h_(j-1)^(H+1))
    / (H+1) to each of its voxels. The levels of one sign are labelled in one
    call on the stack of their thresholded volumes, with no connection from
    one level to the next."""
    out = numpy.zeros(volume.shape)
    structure = numpy.zeros((3, 3, 3, 3), bool)
    structure[1] = ndimage.generate_binary_structure(3, 1)
    for sign in (1.0, -1.0):
        part = numpy.where(numpy.isfinite(volume), sign * volume.astype(numpy.float64), 0.0)
        levels = numpy.unique(part[part > 0])
        if len(levels) == 0:
            continue
        above = part[None] >= levels[:, None, None, None]
        labels, _ = ndimage.label(above, structure)
        extent = numpy.bincount(labels.ravel()).astype(numpy.float64)
        below = numpy.concatenate(([0.0], levels[:-1]))
        piece = (levels ** (H + 1) - below ** (H + 1)) / (H + 1)
        share = numpy.where(above, extent[labels] ** E, 0.0) * piece[:, None, None, None]
        out += sign * share.sum(0)
    return out


def cluster_sizes(volume):
    """Each voxel's cluster size at |z| >= CLUSTER_Z, 26-connected, signs apart."""
    sizes = numpy.zeros(volume.shape, numpy.int64)
    cube = numpy.ones((3, 3, 3), bool)
    finite = numpy.where(numpy.isfinite(volume), volume, 0.0)
    for part in (finite >= CLUSTER_Z, finite <= -CLUSTER_Z):
        labels, _ = ndimage.label(part, cube)
        counts = numpy.bincount(labels.ravel())
        sizes[part] = counts[labels[part]]
    return sizes


# What the processes that refit share: the studies, and the voxels.
SHARED = {}


def share(Y, V, valid, fitted, mask, refit):
    SHARED.update(Y=Y, V=V, valid=valid, fitted=fitted, mask=mask, refit=REFITS[refit])


def refit_chunk(job):
    """Sign vectors first .. first + count - 1: the z of every voxel (NaN where
    not fitted), the largest |TFCE| (single precision, as the maps) and the
    largest cluster of each; for the first chunk also the identity's TFCE and
    cluster sizes at each voxel."""
    first, count = job
    Y, V, valid, fitted, mask = (SHARED[k] for k in ("Y", "V", "valid", "fitted", "mask"))
    assignments = numpy.arange(first, first + count)
    signs = numpy.where((assignments[:, None] >> numpy.arange(STUDIES)) & 1, -1.0, 1.0)
    z = numpy.full((count, len(Y)), numpy.nan)
    rows = (signs[:, None, :] * Y[fitted][None]).reshape(-1, STUDIES)
    z[:, fitted] = SHARED["refit"](rows, numpy.tile(V[fitted], (count, 1)), numpy.tile(valid[fitted], (count, 1))).reshape(
        count, -1)
    tfce_largest = numpy.empty(count)
    cluster_largest = numpy.empty(count, numpy.int64)
    tfce0 = size0 = None
    for a in range(count):
        volume = numpy.full(mask.shape, numpy.nan)
        volume[mask] = z[a].astype(numpy.float32)
        t = tfce_brute_force(volume).astype(numpy.float32)
        sizes = cluster_sizes(volume)
        tfce_largest[a] = numpy.abs(t[mask]).max()
        cluster_largest[a] = sizes.max()
        if first + a == 0:
            tfce0, size0 = t[mask].astype(numpy.float64), sizes[mask]
    return z, tfce_largest, cluster_largest, tfce0, size0


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    mask = make_studies(work)
    failed = 0
    for model in MODELS:
        failures = compare(tool, work, mask, *model)
        for f in failures:
            print("%s: %s" % (model[0], f))
        failed += len(failures)
    return 1 if failed else 0


def compare(tool, work, mask, name, options, statistic, p_name, fdr_name, combined, refit):
    """Runs meta_maps's test of one model and compares it with the model's;
    returns the differences found."""
    table = "z_studies.csv" if combined else "studies.csv"
    done = subprocess.run([tool, os.path.join(work, table), os.path.join(work, "m"), "--mask",
                           os.path.join(work, "mask.nii.gz"), "--permutations", "1024", "--cluster-z",
                           str(CLUSTER_Z), "--threads", "3"] + options, capture_output=True, text=True)
    if done.returncode != 0:
        return ["meta_maps failed: " + done.stdout + done.stderr]
    if "exact, 1024 sign flips" not in done.stdout:
        return ["the summary does not say the test is exact with 1024 sign flips: " + done.stdout]
    ours = {m: numpy.asanyarray(nibabel.load(os.path.join(work, "m_%s.nii.gz" % m)).dataobj)[mask]
            for m in (statistic, p_name, fdr_name, "pperm0", "pfwe0", "tfce0", "ptfce0", "pclust0")}
    null = numpy.genfromtxt(os.path.join(work, "m_null.csv"), delimiter=",", names=True)

    Y, V, valid, fitted = read_studies(work, mask, combined)
    n = len(Y)
    flips = 1 << STUDIES
    # The refits, TFCE and clusters of every sign vector, 64 at a time on a few
    # processes.
    chunk = 64
    with multiprocessing.get_context("fork").Pool(min(4, os.cpu_count() or 1),
                                                  initializer=share, initargs=(Y, V, valid, fitted, mask, refit)) as pool:
        parts = pool.map(refit_chunk, [(first, chunk) for first in range(0, flips, chunk)])
    z = numpy.concatenate([part[0] for part in parts])
    tfce_largest = numpy.concatenate([part[1] for part in parts])
    cluster_largest = numpy.concatenate([part[2] for part in parts])
    tfce0, size0 = parts[0][3], parts[0][4]
    observed = numpy.abs(z[0])
    failures = []

    def check(name, theirs, exact=True, relative=0.0):
        mine = ours[name]
        if not numpy.array_equal(numpy.isnan(mine), ~fitted):
            failures.append("%s: NaN at %d voxels, where %d are not fitted"
                            % (name, numpy.isnan(mine).sum(), (~fitted).sum()))
            return
        a, b = mine[fitted].astype(numpy.float64), numpy.asarray(theirs)[fitted]
        bad = a != b.astype(numpy.float32) if exact else numpy.abs(a - b) > relative * numpy.abs(b) + 1e-6
        if bad.any():
            v = numpy.flatnonzero(bad)[0]
            failures.append("%s differs at %d voxels; first: ours %r, the model's %r" % (name, bad.sum(), a[v], b[v]))

    # The observed z, and the uncorrected p: at least the observed |z| less
    # the tolerance, among the sign vectors refitted.
    check(statistic, z[0], exact=False, relative=1e-6)
    refitted = numpy.isfinite(z).sum(0)
    exceed = (numpy.abs(z) >= observed - TOLERANCE).sum(0)
    check("pperm0", exceed / numpy.maximum(refitted, 1))
    # Family-wise p from the largest |z| of each sign vector.
    largest = numpy.nanmax(numpy.abs(z), 1)
    check("pfwe0", (largest[:, None] >= observed[None] - TOLERANCE).mean(0))
    # TFCE (single precision, as the maps) and its family-wise p.
    check("tfce0", tfce0, exact=False, relative=1e-5)
    check("ptfce0", (tfce_largest[:, None] >= numpy.abs(tfce0)[None] - TOLERANCE).mean(0))
    check("pclust0", numpy.where(size0 > 0, (cluster_largest[:, None] >= size0[None]).mean(0), 1.0))

    # The null distribution, one row per sign vector in index order.
    if not numpy.array_equal(null["assignment"], numpy.arange(flips)):
        failures.append("null.csv does not hold the assignments 0 .. 1023 in order")
    else:
        for column, theirs, relative in (("max_abs_z0", largest, 1e-7), ("max_abs_tfce0", tfce_largest, 1e-5),
                                         ("max_cluster0", cluster_largest, 0.0)):
            difference = numpy.abs(null[column] - theirs) / numpy.abs(theirs)
            if not difference.max() <= relative:
                a = int(difference.argmax())
                failures.append("null.csv's %s differs from the model's by up to %.3g relative (assignment %d: %r "
                                "and %r)" % (column, difference.max(), a, null[column][a], theirs[a]))

    # pfdr: R's p.adjust of the p map over the fitted voxels.
    if os.access("/usr/bin/Rscript", os.X_OK):
        p = ours[p_name][fitted].astype(numpy.float64)
        with open(os.path.join(work, "p.txt"), "w") as f:
            f.write("\n".join(repr(float(x)) for x in p) + "\n")
        r = subprocess.run(["/usr/bin/Rscript", "--vanilla", "-e",
                            "p <- scan('%s', quiet = TRUE); cat(sprintf('%%.17g', p.adjust(p, method = 'BH')), "
                            "sep = '\\n')" % os.path.join(work, "p.txt")], capture_output=True, text=True)
        if r.returncode != 0:
            failures.append("R failed: " + r.stderr)
        else:
            adjusted = numpy.full(n, numpy.nan)
            adjusted[fitted] = [float(x) for x in r.stdout.split()]
            check(fdr_name, adjusted)
    else:
        print("R is not installed: pfdr0 not compared with p.adjust")

    significant = (ours["pfwe0"] <= 0.05).sum()
    print("%s: %d voxels, %d fitted, %d with pfwe <= 0.05, %d with ptfce <= 0.05, %d with pclust <= 0.05"
          % (name, n, fitted.sum(), significant, (ours["ptfce0"] <= 0.05).sum(), (ours["pclust0"] <= 0.05).sum()))
    return failures


if __name__ == "__main__":
    sys.exit(main())
