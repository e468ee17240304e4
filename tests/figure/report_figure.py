#!/usr/bin/python3
"""Checks the figure of the cluster report against NumPy and nibabel.

For small asymmetric maps stored in several orientations (steps of either
sign, anisotropic voxels), runs cluster_report, decodes the PNG images of the
page with the standard library's zlib, and compares:

  - each maximum-intensity projection: the pixels that are coloured, and their
    colours, against a NumPy projection of the map brought to RAS order by
    nibabel and laid out in the neurological convention (left on the left,
    anterior on the right of the sagittal view, superior and anterior up);
  - the legend's range against the map's smallest and largest positive value;
  - each cluster's marker against the coordinates printed in its table row;
  - the slices through each peak against the planes of the map through it.

    report_figure.py <cluster_report program> <work folder>
"""
import base64
import os
import re
import struct
import subprocess
import sys
import zlib

import nibabel as nib
import numpy as np
from scipy import ndimage

VIEWS = ("sagittal", "coronal", "axial")
LETTERS = {"sagittal": "PASI", "coronal": "LRSI", "axial": "LRAP"}


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def decode_png(data, alpha=False):
    """RGB array (height, width, 3) of an 8-bit palette or RGB PNG; with
    alpha, RGBA (height, width, 4) with a palette's transparency (tRNS)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG image")
    pos, idat, palette, transparency = 8, b"", None, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]:
            fail("PNG chunk %r has a wrong CRC" % kind)
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 3) or interlace != 0:
                fail("unexpected PNG format: depth %d colour type %d interlace %d" % (depth, colour, interlace))
        elif kind == b"PLTE":
            palette = np.frombuffer(body, dtype=np.uint8).reshape(-1, 3)
        elif kind == b"tRNS":
            transparency = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    bpp = 1 if colour == 3 else 3
    stride = width * bpp
    rows = np.zeros((height, stride), dtype=np.int32)
    previous = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, cur = line[0], np.frombuffer(line[1:], dtype=np.uint8).astype(np.int32)
        out = np.zeros(stride, dtype=np.int32)
        for x in range(stride):
            a = out[x - bpp] if x >= bpp else 0
            b = previous[x]
            c = previous[x - bpp] if x >= bpp else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) // 2
            else:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            out[x] = (cur[x] + pred) & 255
        rows[y] = out
        previous = out
    if colour == 3:
        if alpha:
            opacity = np.full((len(palette), 1), 255, dtype=np.uint8)
            opacity[:len(transparency), 0] = np.frombuffer(transparency, dtype=np.uint8)
            return np.concatenate([palette, opacity], axis=1)[rows]
        return palette[rows]
    return rows.reshape(height, width, 3).astype(np.uint8)


def data_uri(html, element_id, alpha=False):
    found = re.search(r'<img id="%s"[^>]* width="(\d+)" height="(\d+)"[^>]*src="data:image/png;base64,([^"]+)"'
                      % element_id, html)
    if not found:
        fail("no image %s in the page" % element_id)
    return int(found.group(1)), int(found.group(2)), decode_png(base64.b64decode(found.group(3)), alpha)


def coloured(rgb):
    """Pixels that are not a shade of gray."""
    return ~((rgb[..., 0] == rgb[..., 1]) & (rgb[..., 1] == rgb[..., 2]))


def layout(plane_across_up):
    """A plane indexed [across, up] (world coordinates growing with both) as
    shown on screen: rows from the top, columns from the left."""
    return np.flipud(plane_across_up.T)


def canonical_map():
    """An asymmetric map in RAS order on a 20 x 24 x 18 grid: a large cluster
    at the left, anterior and superior; a smaller one at the right, posterior
    and inferior; a single voxel of high value at the left, posterior and
    superior; a negative region that forms no cluster."""
    shape = (20, 24, 18)
    grid = np.indices(shape).astype(np.float64)
    data = np.zeros(shape, dtype=np.float32)

    def blob(centre, radius, height):
        d2 = sum((grid[a] - centre[a]) ** 2 for a in range(3))
        inside = d2 <= radius ** 2
        values = height * np.exp(-d2 / (2.0 * radius ** 2))
        return np.where(inside, values, 0.0)

    data += blob((5, 16, 12), 3.2, 6.0).astype(np.float32)
    data += blob((14, 6, 5), 2.2, 4.0).astype(np.float32)
    data[4, 5, 14] = 9.0
    data[15, 18, 13] = -3.0
    data[data < 2.5] = np.where(data[data < 2.5] < 0, data[data < 2.5], 0.0)
    # A background: an ellipsoid of intensities rising towards the front.
    inside = sum(((grid[a] - (shape[a] - 1) / 2.0) / (shape[a] / 2.2)) ** 2 for a in range(3)) <= 1.0
    background = np.where(inside, 200.0 + 40.0 * grid[1], 0.0).astype(np.float32)
    return data, background


def stored(canonical, steps):
    """The canonical (RAS) volume stored with the given signed steps, and the
    affine that places it at the same world coordinates."""
    data = canonical
    origin = []
    for axis, step in enumerate(steps):
        n = canonical.shape[axis]
        # World coordinate of RAS index 0 along this axis.
        first = -abs(step) * (n // 2)
        if step < 0:
            data = np.flip(data, axis=axis)
            origin.append(first + abs(step) * (n - 1))
        else:
            origin.append(first)
    affine = np.diag([steps[0], steps[1], steps[2], 1.0])
    affine[:3, 3] = origin
    return np.ascontiguousarray(data), affine


def save(path, data, affine):
    image = nib.Nifti1Image(data.astype(np.float32), affine)
    image.set_sform(affine, code=4)
    image.set_qform(affine, code=4)
    nib.save(image, path)


def expected_views(volume, sizes):
    """Positive maximum-intensity projections of a RAS volume, laid out and
    enlarged to square pixels of the finest voxel size."""
    positive = np.where(volume > 0, volume, 0.0)
    finest = min(sizes)
    planes = {"sagittal": (positive.max(axis=0), 1, 2),
              "coronal": (positive.max(axis=1), 0, 2),
              "axial": (positive.max(axis=2), 0, 1)}
    out = {}
    for name, (plane, across, up) in planes.items():
        shown = layout(plane)
        shown = np.repeat(shown, int(round(sizes[up] / finest)), axis=0)
        shown = np.repeat(shown, int(round(sizes[across] / finest)), axis=1)
        out[name] = shown
    return out


def contrast(a, b):
    """WCAG contrast ratio of two sRGB colours."""
    def luminance(c):
        c = np.asarray(c, dtype=np.float64) / 255.0
        c = np.where(c <= 0.03928, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
        return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def check_case(program, folder, name, steps, mode, with_background, kind="plain"):
    """kind: "plain"; "nan_outside", the map NaN outside the background's
    ellipsoid (the brain); "binary", every positive value 1."""
    canonical, background = canonical_map()
    if kind == "nan_outside":
        canonical[background == 0] = np.nan
    elif kind == "binary":
        canonical[canonical > 0] = 1.0
    map_data, affine = stored(canonical, steps)
    map_path = os.path.join(folder, name + "_map.nii.gz")
    save(map_path, map_data, affine)
    args = [program, map_path, str(mode), os.path.join(folder, name + ".html")]
    if mode >= 2:
        args += ["--probability", map_path]
    if with_background:
        bg_data, _ = stored(background, steps)
        bg_path = os.path.join(folder, name + "_background.nii.gz")
        save(bg_path, bg_data, affine)
        args += ["--background", bg_path]
    run = subprocess.run(args, capture_output=True, text=True)
    if run.returncode != 0:
        fail("%s: cluster_report ended with %d: %s %s" % (name, run.returncode, run.stdout[-400:], run.stderr))
    with open(args[3]) as f:
        html = f.read()

    # The reference: nibabel brings the stored image back to RAS order.
    image = nib.load(map_path)
    ras = nib.as_closest_canonical(image)
    volume = np.asarray(ras.dataobj, dtype=np.float64)
    if not np.array_equal(volume, canonical, equal_nan=True):
        fail("%s: the fixture does not come back to its RAS volume" % name)
    sizes = [abs(s) for s in steps]
    finest = min(sizes)
    expected = expected_views(volume, sizes)

    positive = volume[volume > 0]
    lo, hi = positive.min(), positive.max()
    sign = -1 if mode == 3 else 1
    if kind == "binary":
        return check_binary(html, name, expected, sign)
    low_text = re.search(r'<span id="legend-low">([^<]+)</span>', html).group(1)
    high_text = re.search(r'<span id="legend-high">([^<]+)</span>', html).group(1)
    if low_text != "%.3f" % (sign * lo) or high_text != "%.3f" % (sign * hi):
        fail("%s: legend %s .. %s, the map's range is %.3f .. %.3f" % (name, low_text, high_text, lo, hi))
    _, _, legend = data_uri(html, "legend-scale")
    legend = legend[0]
    if not coloured(legend).all():
        fail("%s: the legend has gray entries" % name)
    if mode == 3 and not (legend[:, 2] >= legend[:, 0]).all():
        fail("%s: mode 3 should use the cold scale" % name)
    if mode != 3 and not (legend[:, 0] >= legend[:, 2]).all():
        fail("%s: positive maps should use the hot scale" % name)

    zooms = {}
    for view in VIEWS:
        width, height, rgb = data_uri(html, "projection-" + view)
        want = expected[view]
        if rgb.shape[:2] != want.shape:
            fail("%s %s: image of %s pixels, expected %s" % (name, view, rgb.shape[:2], want.shape))
        if width % rgb.shape[1] or height % rgb.shape[0] or width // rgb.shape[1] != height // rgb.shape[0]:
            fail("%s %s: shown at %d x %d, not a whole square zoom of %s" % (name, view, width, height, rgb.shape))
        zoom = width // rgb.shape[1]
        zooms[view] = zoom
        # Pixels in proportion to the voxel size, at least 2 per 2 mm voxel.
        across, up = {"sagittal": (1, 2), "coronal": (0, 2), "axial": (0, 1)}[view]
        per_voxel = (zoom * sizes[across] / finest, zoom * sizes[up] / finest)
        if abs(per_voxel[0] / per_voxel[1] - sizes[across] / sizes[up]) > 1e-9:
            fail("%s %s: voxels shown out of proportion" % (name, view))
        for size, shown_pixels in zip((sizes[across], sizes[up]), per_voxel):
            if size == 2 and shown_pixels < 2:
                fail("%s %s: %g screen pixels per 2 mm voxel" % (name, view, shown_pixels))
        got = coloured(rgb)
        if kind == "nan_outside":
            # The brain, the finite voxels, is shaded; no ray outside it is.
            finite = np.isfinite(volume)
            seen = {"sagittal": finite.any(axis=0), "coronal": finite.any(axis=1), "axial": finite.any(axis=2)}[view]
            seen = np.repeat(np.repeat(layout(seen), int(round(sizes[up] / finest)), axis=0),
                             int(round(sizes[across] / finest)), axis=1)
            paper = (rgb == 255).all(axis=2)
            inner = np.zeros_like(paper)
            inner[1:-1, 1:-1] = True
            if not np.array_equal((~paper & ~got)[inner] | got[inner], seen[inner]):
                fail("%s %s: the shaded pixels are not the rays through the brain" % (name, view))
        if not np.array_equal(got, want > 0):
            diff = np.argwhere(got != (want > 0))
            fail("%s %s: %d pixels differ in colour coverage, first at (row, column) %s"
                 % (name, view, len(diff), diff[0].tolist()))
        # Each coloured pixel shows its value on the legend's scale.
        t = (want[got] - lo) / (hi - lo)
        index = np.clip(np.round(t * (len(legend) - 1)).astype(int), 0, len(legend) - 1)
        shown = rgb[got]
        near = np.zeros(len(index), dtype=bool)
        for offset in (-1, 0, 1):
            near |= (legend[np.clip(index + offset, 0, len(legend) - 1)] == shown).all(axis=1)
        if not near.all():
            fail("%s %s: %d coloured pixels do not show their value's colour" % (name, view, (~near).sum()))
        letters = dict(re.findall(r'<span class="zv-letter zv-letter-(left|right|top|bottom)">([A-Z])</span>',
                                  re.search(r'<div id="view-%s".*?</div>' % view, html).group(0)))
        if "".join(letters.get(side, "?") for side in ("left", "right", "top", "bottom")) != LETTERS[view]:
            fail("%s %s: orientation letters %s" % (name, view, letters))
    if "neurological convention" not in html:
        fail("%s: the page does not state its convention" % name)

    # Markers: one per cluster and view, at the peak printed in the cluster's row.
    rows = re.findall(r'<tr><td>(-?\d+),(-?\d+),(-?\d+)</td><td>[^<]*</td>(?:<td>[^<]*</td>)?<td>(\d+)</td>'
                      r'<td style="text-align:justify">', html)
    if not rows:
        fail("%s: no cluster rows" % name)
    inverse = np.linalg.inv(ras.affine)
    across_up = {"sagittal": (1, 2), "coronal": (0, 2), "axial": (0, 1)}
    marker_data = re.search(r"var ZvFigure = \{zoom: (\d+), sizes: \[([\d,]*)\],\nmarkers: \[\s*\[([-\d.,]*)\],"
                            r"\s*\[([-\d.,]*)\],\s*\[([-\d.,]*)\]\]\};", html)
    if not marker_data:
        fail("%s: no marker positions" % name)
    # Each cluster's voxels, labelled by SciPy (26-connectivity), by its row.
    labelled, _ = ndimage.label(volume > 0, np.ones((3, 3, 3), dtype=bool))
    members = []
    for row in rows:
        ijk = np.rint(inverse @ np.array([float(row[0]), float(row[1]), float(row[2]), 1.0]))[:3].astype(int)
        members.append(np.argwhere(labelled == labelled[tuple(ijk)]))
    cluster_sizes = [int(t) for t in marker_data.group(2).split(",") if t]
    if cluster_sizes != [len(m) for m in members] or int(marker_data.group(1)) != zooms["axial"]:
        fail("%s: cluster sizes %s and zoom %s, expected %s and %d" % (name, cluster_sizes, marker_data.group(1),
                                                                       [len(m) for m in members], zooms["axial"]))
    for v, view in enumerate(VIEWS):
        numbers = [float(t) for t in marker_data.group(3 + v).split(",") if t]
        markers = {k + 1: (numbers[3 * k], numbers[3 * k + 1]) for k in range(len(numbers) // 3)}
        extents = {k + 1: numbers[3 * k + 2] for k in range(len(numbers) // 3)}
        if len(numbers) != 3 * len(rows):
            fail("%s %s: %d marker numbers for %d clusters" % (name, view, len(numbers), len(rows)))
        for needed in ('<img id="projection-%s"' % view, '<canvas id="markers-%s"' % view,
                       '<img id="data-%s" class="zv-data"' % view):
            if needed not in html:
                fail("%s %s: no %s" % (name, view, needed))
        _, _, rgb = data_uri(html, "projection-" + view)
        # Above the markers, the same image with only its coloured pixels.
        _, _, data_rgba = data_uri(html, "data-" + view, alpha=True)
        if not np.array_equal(data_rgba[..., 3] > 0, coloured(rgb)) or \
                not np.array_equal(data_rgba[..., :3][coloured(rgb)], rgb[coloured(rgb)]):
            fail("%s %s: the image above the markers is not the map's coloured pixels alone" % (name, view))
        for k, row in enumerate(rows, start=1):
            mm = np.array([float(row[0]), float(row[1]), float(row[2]), 1.0])
            ijk = np.rint(inverse @ mm)[:3].astype(int)
            across, up = across_up[view]
            column = ijk[across]
            line = volume.shape[up] - 1 - ijk[up]
            scale_x, scale_y = sizes[across] / finest, sizes[up] / finest
            want = ((column + 0.5) * scale_x * zooms[view], (line + 0.5) * scale_y * zooms[view])
            x, y = markers[k]
            if abs(x - want[0]) > 0.051 or abs(y - want[1]) > 0.051:
                fail("%s %s: marker %d at (%.1f, %.1f), the peak is at (%.1f, %.1f)"
                     % (name, view, k, x, y, want[0], want[1]))
            if not coloured(rgb[int(y // zooms[view]), int(x // zooms[view])]):
                fail("%s %s: marker %d is not over a coloured pixel" % (name, view, k))
            # A ring of the extent's radius around the peak holds every
            # corner of every voxel of the cluster, and the extent is no
            # larger than the farthest corner of the cluster's box.
            voxel_w, voxel_h = scale_x * zooms[view], scale_y * zooms[view]
            cols = members[k - 1][:, across]
            lines = volume.shape[up] - 1 - members[k - 1][:, up]
            corner_x = np.concatenate([cols * voxel_w, (cols + 1) * voxel_w])
            corner_y = np.concatenate([lines * voxel_h, (lines + 1) * voxel_h])
            farthest = max(np.hypot(cx - x, cy - y) for cx in corner_x for cy in corner_y)
            box = max(np.hypot(cx - x, cy - y) for cx in (corner_x.min(), corner_x.max())
                      for cy in (corner_y.min(), corner_y.max()))
            if not farthest - 0.06 <= extents[k] <= box + 0.06:
                fail("%s %s: cluster %d's extent %.2f, its voxels reach %.2f" % (name, view, k, extents[k], farthest))

    # Slices through each peak: the planes of the map through it, side by side
    # in cluster order on one sheet per view.
    views_text = re.search(r"ZvFigure.sliceViews = \[(.*?)\];", html).group(1)
    slice_sizes = [(int(w), int(h)) for w, h in re.findall(r"\[(\d+), (\d+),", views_text)]
    crosses = [[float(t) for t in entry.split(",")] for entry in
               re.findall(r"\[([-\d., ]+)\]", re.search(r"ZvFigure.slices = \[(.*?)\];", html, re.S).group(1))]
    sheets = re.findall(r'"([A-Za-z0-9+/=]+)"', re.search(r"ZvFigure.sheets = \[(.*?)\];", html, re.S).group(1))
    count = min(len(rows), 50)
    if len(crosses) != count or len(sheets) != (3 if count else 0):
        fail("%s: %d crosshairs and %d sheets for %d sliced clusters" % (name, len(crosses), len(sheets), count))
    for v, view in enumerate(VIEWS):
        sheet = decode_png(base64.b64decode(sheets[v]))
        across, up = across_up[view]
        width = sheet.shape[1] // count
        if width * count != sheet.shape[1]:
            fail("%s: the %s sheet is %d pixels wide for %d slices" % (name, view, sheet.shape[1], count))
        zoom = slice_sizes[v][0] / width
        if zoom != int(zoom) or slice_sizes[v] != (width * zoom, sheet.shape[0] * zoom):
            fail("%s: %s slices shown at %s for %d x %d pixels" % (name, view, slice_sizes[v], width, sheet.shape[0]))
        for k in range(1, count + 1):
            row = rows[k - 1]
            ijk = np.rint(inverse @ np.array([float(row[0]), float(row[1]), float(row[2]), 1.0]))[:3].astype(int)
            plane = {"sagittal": volume[ijk[0], :, :], "coronal": volume[:, ijk[1], :],
                     "axial": volume[:, :, ijk[2]]}[view]
            want = layout(np.where(plane > 0, plane, 0.0))
            want = np.repeat(want, int(round(sizes[up] / finest)), axis=0)
            want = np.repeat(want, int(round(sizes[across] / finest)), axis=1)
            got = coloured(sheet[:, (k - 1) * width:k * width])
            if not np.array_equal(got, want > 0):
                fail("%s: slice %s through peak %d differs from the map's plane" % (name, view, k))
            # The crosshair crosses at the peak, at the size the slices are shown.
            want_cross = ((ijk[across] + 0.5) * sizes[across] / finest * zoom,
                          (volume.shape[up] - 1 - ijk[up] + 0.5) * sizes[up] / finest * zoom)
            cross = crosses[k - 1][2 * v:2 * v + 2]
            if abs(cross[0] - want_cross[0]) > 0.051 or abs(cross[1] - want_cross[1]) > 0.051:
                fail("%s: crosshair of slice %s of cluster %d at %s, the peak is at %s"
                     % (name, view, k, cross, want_cross))
    print("ok: %s (%d clusters)" % (name, len(rows)))


def check_binary(html, name, expected, sign):
    """A map of one value: drawn in one saturated colour that stands out from
    the paper and the shading (contrast of at least 3 : 1), where the map has a
    voxel, with a legend that says so."""
    said = re.search(r'<span id="legend-single">Every coloured voxel holds one value, ([-\d.]+): drawn in one '
                     r'colour.</span>', html)
    if not said or said.group(1) != "%.3f" % sign:
        fail("%s: the legend does not say the map holds one value" % name)
    if "legend-low" in html or "legend-scale" in html:
        fail("%s: a scale from a value to itself" % name)
    colours = set()
    for view in VIEWS:
        _, _, rgb = data_uri(html, "projection-" + view)
        got = coloured(rgb)
        if not np.array_equal(got, expected[view] > 0):
            fail("%s %s: the coloured pixels are not the map's voxels" % (name, view))
        colours |= {tuple(c) for c in rgb[got]}
        # The paper and the background's shading (the outline and the
        # frame, darker thin lines, aside).
        grays = {tuple(c) for c in rgb[~got] if c[0] >= 170}
        for colour in colours:
            for gray in grays:
                if contrast(colour, gray) < 3.0:
                    fail("%s %s: colour %s on gray %s has a contrast of %.2f" % (name, view, colour, gray,
                                                                              contrast(colour, gray)))
    if len(colours) != 1:
        fail("%s: %d colours for one value" % (name, len(colours)))
    colour = np.array(colours.pop(), dtype=int)
    if (colour.max() - colour.min()) / max(colour.max(), 1) < 0.9:
        fail("%s: the colour %s is not saturated" % (name, colour.tolist()))
    print("ok: %s (one value)" % name)


def main():
    if len(sys.argv) != 3:
        fail("usage: report_figure.py program work-folder")
    program, folder = sys.argv[1:]
    os.makedirs(folder, exist_ok=True)
    cases = [
        # name, signed steps (mm), mode, background
        ("mni_steps", (-2.0, 2.0, 2.0), 1, True),
        ("flipped_y_and_z", (2.0, -2.0, -2.0), 1, False),
        ("all_reversed", (-2.0, -2.0, -2.0), 2, True),
        ("tall_voxels_negated", (2.0, 2.0, 4.0), 3, True),
        ("nan_outside_the_brain", (-2.0, 2.0, 2.0), 1, False, "nan_outside"),
        ("binary", (-2.0, 2.0, 2.0), 1, True, "binary"),
        ("binary_negated", (2.0, -2.0, 2.0), 3, False, "binary"),
    ]
    for case in cases:
        check_case(program, folder, *case)
    print("ok: every projection, legend, marker and slice matches the map")


if __name__ == "__main__":
    main()
