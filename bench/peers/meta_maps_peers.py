#!/usr/bin/python3
"""Peers of the meta_maps benchmark, on the study set of data/make_study_set.py:

    meta_maps_peers.py numpy FOLDER [TAU2_MAP] [--intercept] [--mask MASK]
                                       median seconds of a vectorised NumPy REML fit
    meta_maps_peers.py metafor FOLDER  seconds metafor's rma(method = "REML") would
                                       take for every voxel, extrapolated from a sample

Both read the studies with nibabel and keep the brain voxels (the set's mask,
or MASK on the same grid) where the model can be fitted (enough studies, more
than one age among them); the time of reading is not counted. The model has
the intercept and the age, or with --intercept the intercept alone. The NumPy
fit is Fisher scoring over all voxels at once, in double precision, with the
estimator of meta_maps: start max(0, var(y) - mean(v)), steps that would make
tau2 negative halved, stop at a step below 1e-10 of tau2 + mean(v); then the
coefficients, their standard errors and Q. Voxels leave the iteration as they
converge. It prints, on standard error, how far its tau2 lies from the
meta_maps map when one (TAU2_MAP) is given.
"""
import os
import subprocess
import sys
import tempfile
import time

import nibabel
import numpy

MODERATOR = "age"


def read_set(folder, intercept_only=False, mask_path=None):
    lines = open(os.path.join(folder, "studies.csv"), newline="").read().split("\r\n")
    ages = numpy.array([float(line.rsplit(",", 3)[1]) for line in lines[1:] if line])
    k = len(ages)
    mask = numpy.asanyarray(nibabel.load(mask_path or os.path.join(folder, "mask.nii.gz")).dataobj) != 0
    Y = numpy.empty((int(mask.sum()), k))
    V = numpy.empty_like(Y)
    for i in range(k):
        Y[:, i] = numpy.asanyarray(nibabel.load(os.path.join(folder, "study_%02d_effect.nii.gz" % (i + 1))).dataobj)[mask]
        V[:, i] = numpy.asanyarray(nibabel.load(os.path.join(folder, "study_%02d_variance.nii.gz" % (i + 1))).dataobj)[mask]
    valid = numpy.isfinite(Y) & numpy.isfinite(V) & (V > 0)
    X = numpy.ones((k, 1)) if intercept_only else numpy.column_stack([numpy.ones(k), ages])
    p = X.shape[1]
    counts = valid.sum(1)
    fittable = counts >= max(3, p + 2)
    if not intercept_only:
        ages_seen = numpy.where(valid, ages[None, :], numpy.nan)
        fittable &= numpy.nanmax(ages_seen, 1) > numpy.nanmin(ages_seen, 1)
    Y, V, valid = Y[fittable], V[fittable], valid[fittable]
    Y[~valid] = 0.0
    V[~valid] = 1.0
    return Y, V, valid, X, mask, fittable


def reml(Y, V, valid, X, tolerance=1e-10, max_iterations=1000):
    n, k = Y.shape
    p = X.shape[1]
    outer = numpy.einsum("ka,kb->kab", X, X).reshape(k, p * p)
    count = valid.sum(1)
    mean_y = numpy.where(valid, Y, 0.0).sum(1) / count
    mean_v = numpy.where(valid, V, 0.0).sum(1) / count
    ss = (numpy.where(valid, Y - mean_y[:, None], 0.0) ** 2).sum(1)
    tau2 = numpy.maximum(0.0, ss / (count - 1) - mean_v)
    active = numpy.arange(n)
    for _ in range(max_iterations):
        if active.size == 0:
            break
        t = tau2[active]
        Ya, Va, va = Y[active], V[active], valid[active]
        W = numpy.where(va, 1.0 / (t[:, None] + Va), 0.0)
        W2 = W * W
        M1 = (W @ outer).reshape(-1, p, p)
        M2 = (W2 @ outer).reshape(-1, p, p)
        M3 = ((W2 * W) @ outer).reshape(-1, p, p)
        B = numpy.linalg.inv(M1)
        beta = numpy.einsum("nab,nb->na", B, (W * Ya) @ X)
        R = Ya - beta @ X.T
        ypy = ((W * R) ** 2).sum(1)
        C = B @ M2
        trace_p = W.sum(1) - numpy.einsum("nab,nab->n", B, M2)
        trace_pp = W2.sum(1) - 2.0 * numpy.einsum("nab,nab->n", B, M3) + numpy.einsum("nab,nba->n", C, C)
        step = (ypy - trace_p) / trace_pp
        at_boundary = (t + step < 0.0) & (t == 0.0)
        step[at_boundary] = 0.0
        negative = t + step < 0.0
        while negative.any():
            step[negative] *= 0.5
            negative = t + step < 0.0
        new = t + step
        done = at_boundary | (new == t) | (numpy.abs(step) <= tolerance * (new + mean_v[active]))
        tau2[active] = new
        active = active[~done]
    W = numpy.where(valid, 1.0 / (tau2[:, None] + V), 0.0)
    B = numpy.linalg.inv((W @ outer).reshape(-1, p, p))
    beta = numpy.einsum("nab,nb->na", B, (W * Y) @ X)
    se = numpy.sqrt(numpy.einsum("naa->na", B))
    Wf = numpy.where(valid, 1.0 / V, 0.0)
    Bf = numpy.linalg.inv((Wf @ outer).reshape(-1, p, p))
    beta_f = numpy.einsum("nab,nb->na", Bf, (Wf * Y) @ X)
    q = (Wf * (Y - beta_f @ X.T) ** 2).sum(1)
    return tau2, beta, se, q


def numpy_peer(folder, ours=None, intercept_only=False, mask_path=None):
    Y, V, valid, X, mask, fittable = read_set(folder, intercept_only, mask_path)
    times = []
    for _ in range(3):
        start = time.perf_counter()
        tau2, beta, se, q = reml(Y, V, valid, X)
        times.append(time.perf_counter() - start)
    if ours is not None:
        theirs = numpy.asanyarray(nibabel.load(ours).dataobj)[mask][fittable]
        difference = numpy.abs(theirs - tau2) / numpy.maximum(numpy.abs(tau2), 1e-6)
        print("NumPy tau2 against meta_maps: largest relative difference %.3g over %d voxels"
              % (difference.max(), len(tau2)), file=sys.stderr)
    print("%.6g" % sorted(times)[1])


def metafor_peer(folder, sample=200):
    Y, V, valid, X, mask, fittable = read_set(folder)
    rows = numpy.random.default_rng(5).choice(len(Y), size=sample, replace=False)
    with tempfile.TemporaryDirectory() as work:
        data = os.path.join(work, "voxels.txt")
        with open(data, "w") as f:
            for r in rows:
                use = valid[r]
                f.write(" ".join("%.9g" % x for x in Y[r, use]) + "\n")
                f.write(" ".join("%.9g" % x for x in V[r, use]) + "\n")
                f.write(" ".join("%.9g" % x for x in X[use, 1]) + "\n")
        script = os.path.join(work, "peer.R")
        with open(script, "w") as f:
            f.write("""suppressMessages(library(metafor))
lines <- readLines('%s')
n <- length(lines) / 3
parse <- function(s) as.numeric(strsplit(s, ' ')[[1]])
voxels <- lapply(seq_len(n), function(i) list(y = parse(lines[3 * i - 2]), v = parse(lines[3 * i - 1]),
                                              a = parse(lines[3 * i])))
times <- sapply(voxels, function(d) {
  t0 <- proc.time()[['elapsed']]
  fit <- rma(d$y, d$v, mods = ~ d$a, method = 'REML')
  proc.time()[['elapsed']] - t0
})
cat(sprintf('%%.9g\\n', mean(times)))
""" % data)
        done = subprocess.run(["/usr/bin/Rscript", "--vanilla", script], capture_output=True, text=True, check=True)
    per_voxel = float(done.stdout.split()[0])
    print("%.6g" % (per_voxel * len(Y)))


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("numpy", "metafor"):
        sys.exit(__doc__)
    if sys.argv[1] == "numpy":
        args = sys.argv[3:]
        intercept_only = "--intercept" in args
        mask_path = None
        if "--mask" in args:
            mask_path = args[args.index("--mask") + 1]
            args = args[:args.index("--mask")] + args[args.index("--mask") + 2:]
        args = [a for a in args if a != "--intercept"]
        numpy_peer(sys.argv[2], args[0] if args else None, intercept_only, mask_path)
    else:
        metafor_peer(sys.argv[2])


if __name__ == "__main__":
    main()
