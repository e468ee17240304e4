#!/usr/bin/python3
"""Opens cluster report pages in headless Chromium, driven through
chromedriver's WebDriver protocol.

By default, on the example map, a map of three spheres (one of a single
voxel, one of 19 voxels) and a map of 150 clusters of many sizes, checks that
each page loads without script errors (and that the page of an empty map
numbers no row and draws no marker); that the screenshot of each view shows
every coloured voxel of the map in its own colour with the markers on (the
largest clusters, and all of them), and that the check sees a voxel covered
on purpose; that the markers are numbered, and a click on a number (the
mouse's, through WebDriver actions) goes to its cluster's row, and a click on
a row's number back to the figure; that the keyboard reaches the skip link,
the marker control and each view in one tab stop each, and that the arrow
keys and Enter in a view go to a marker's row; that the orientation letters
of the projections and of the slices lie outside their image on the side
their letter names, apart from every other style of the page; that the views
are shown in whole pixels per voxel, at twice the former size on a wide
window; that every cluster row is visible and numbered, and each cluster's
"Show / Hide additional cluster information" link shows and hides that
cluster's block, building the slices through its peak when it first opens.
Also checks the page as printed: views on one row, no controls or show/hide
links, the markers kept. Keeps screenshots in the artefact folder:
report_figure.png, report_cluster_1_open.png, report_three_spheres.png,
report_150_clusters.png, and the printed page, report_printed.pdf.

With --many N, checks instead that a page of N isolated one-voxel clusters
opens without script errors, with every cluster row in place, at most 30
numbered markers per view, slices for the first 50, and the last row reached
as a marker reaches it (report_many_clusters.png).

With --meta-maps PROGRAM, checks instead the page of two reports that
meta_maps --report writes for a synthetic study set: each report's figure,
rows, markers and blocks with slices from its own figure, apart from the
other report's (meta_maps_report.png).

With --first-rows N, prints how long a page of N one-voxel clusters takes to
show its figure and its first rows (the median of 5 loads); checks nothing
about the time.

    report_page.py <cluster_report program> <data folder> <artefact folder>
                   [--many N | --meta-maps <meta_maps program> | --first-rows N]

Standard library only; needs Debian's chromium and chromium-driver.
"""
import base64
import gzip
import json
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    REFUSED = object()

    def call(self, method, path, body=None, refused=None):
        """The command's value; an error answer fails the test, unless its
        WebDriver error code is `refused`, which returns Driver.REFUSED."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=600) as response:
                return json.loads(response.read().decode() or "{}").get("value")
        except urllib.error.HTTPError as e:
            answer = e.read().decode()
            try:
                code = json.loads(answer).get("value", {}).get("error")
            except ValueError:
                code = None
            if refused is not None and code == refused:
                return Driver.REFUSED
            fail("%s %s: %s" % (method, path, answer[:500]))

    def s(self, method, path, body=None, refused=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body, refused)

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find_all(self, using, value, under=None):
        prefix = "" if under is None else "/element/%s" % under
        found = self.s("POST", prefix + "/elements", {"using": using, "value": value})
        return [e[ELEMENT] for e in found]

    def displayed(self, element):
        return self.s("GET", "/element/%s/displayed" % element)

    def text(self, element):
        return self.s("GET", "/element/%s/text" % element)

    def attribute(self, element, name):
        return self.s("GET", "/element/%s/attribute/%s" % (element, name))

    def click(self, element):
        self.s("POST", "/element/%s/click" % element, {})

    def try_click(self, element):
        """False when another element (an overlapping marker) would get the click."""
        answer = self.s("POST", "/element/%s/click" % element, {}, refused="element click intercepted")
        return answer is not Driver.REFUSED

    def severe_log(self):
        entries = self.s("POST", "/se/log", {"type": "browser"}) or []
        return [e for e in entries if e.get("level") == "SEVERE"]

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))




def run_tool(program, arguments):
    run = subprocess.run([program] + arguments, capture_output=True, text=True)
    if run.returncode != 0:
        fail("cluster_report ended with %d: %s %s" % (run.returncode, run.stdout[-500:], run.stderr[-500:]))
    found = re.search(r": (\d+) clusters?\n", run.stdout)
    if not found:
        fail("cluster_report printed no cluster count")
    return int(found.group(1))


def example_header(data):
    with gzip.open(os.path.join(data, "report_zmap_2mm.nii.gz")) as f:
        header = f.read(352)
    return header, struct.unpack("<3h", header[42:48])


def write_map(data, folder, name, values):
    """A map with the example map's header (the 2 mm grid) and these values."""
    header, _ = example_header(data)
    path = os.path.join(folder, name + ".nii.gz")
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(header)
        f.write(struct.pack("<%df" % len(values), *values))
    return path


def report(program, data, folder, map_path, name, background=True):
    page = os.path.join(folder, name + ".html")
    arguments = [map_path, "2", page, "--probability", os.path.join(data, "report_probability_2mm.nii.gz"),
                 "--atlas", os.path.join(data, "report_atlas_2mm.nii.gz")]
    if background:
        arguments += ["--background", os.path.join(data, "brain_mask_2mm.nii.gz")]
    return page, run_tool(program, arguments)


def make_page(program, data, folder):
    return report(program, data, folder, os.path.join(data, "report_zmap_2mm.nii.gz"), "report")


def spheres(data, centres):
    """Values on the example's grid: spheres (voxel centre, radius in voxels,
    value at the centre), the value falling off from the centre."""
    _, (nx, ny, nz) = example_header(data)
    values = [0.0] * (nx * ny * nz)
    for (ci, cj, ck), radius, top in centres:
        reach = int(radius)
        for k in range(ck - reach, ck + reach + 1):
            for j in range(cj - reach, cj + reach + 1):
                for i in range(ci - reach, ci + reach + 1):
                    d2 = (i - ci) ** 2 + (j - cj) ** 2 + (k - ck) ** 2
                    if d2 <= radius * radius:
                        values[i + nx * (j + ny * k)] = top - 0.05 * d2
    return values


def make_spheres_page(program, data, folder):
    """Three spheres on the 2 mm grid: a large one, one of 19 voxels (radius
    sqrt 2) and a single voxel; clusters 1, 2 and 3."""
    values = spheres(data, [((30, 60, 50), 6.0, 9.0), ((60, 40, 30), 2 ** 0.5, 6.0), ((45, 80, 60), 0.0, 5.0)])
    path = write_map(data, folder, "three_spheres", values)
    page, clusters = report(program, data, folder, path, "three_spheres")
    if clusters != 3:
        fail("the three spheres gave %d clusters" % clusters)
    return page


def make_blobs_page(program, data, folder, count):
    """`count` spheres of radius 0 to 3 voxels at random places, apart."""
    _, (nx, ny, nz) = example_header(data)
    rng = random.Random(7)
    centres, taken = [], []
    while len(centres) < count:
        radius = rng.choice([0.0, 1.0, 2 ** 0.5, 2.0, 3.0])
        c = (rng.randrange(5, nx - 5), rng.randrange(5, ny - 5), rng.randrange(5, nz - 5))
        if all(sum((a - b) ** 2 for a, b in zip(c, o)) > (radius + r + 2) ** 2 for o, r in taken):
            taken.append((c, radius))
            centres.append((c, radius, 3.5 + 4.0 * rng.random()))
    path = write_map(data, folder, "blobs_%d" % count, spheres(data, centres))
    page, clusters = report(program, data, folder, path, "blobs_%d" % count)
    if clusters != count:
        fail("%d spheres gave %d clusters" % (count, clusters))
    return page


def make_many_page(program, data, folder, count):
    """A map on the example's grid with `count` isolated one-voxel clusters
    (every other voxel along each axis, away from the faces), each of its own
    value."""
    _, (nx, ny, nz) = example_header(data)
    positions = [(i, j, k) for k in range(2, nz - 2, 2) for j in range(2, ny - 2, 2) for i in range(2, nx - 2, 2)]
    if len(positions) < count:
        fail("the grid holds only %d isolated voxels" % len(positions))
    random.Random(1).shuffle(positions)
    values = [0.0] * (nx * ny * nz)
    for n, (i, j, k) in enumerate(positions[:count]):
        values[i + nx * (j + ny * k)] = 3.2 + 0.0001 * n
    page, clusters = report(program, data, folder, write_map(data, folder, "many_clusters", values), "many_clusters")
    if clusters != count:
        fail("expected %d clusters, cluster_report found %d" % (count, clusters))
    return page


def end_without_errors(d, shot):
    """Fails on any script error the page reported; then keeps a screenshot of
    the page's top at `shot`."""
    errors = d.severe_log()
    if errors:
        fail("script errors: %s" % errors)
    d.js("location.hash = ''; window.scrollTo(0, 0);")
    settle(d)
    d.screenshot(shot)


def settle(d):
    """Waits for two frames: observers have run and the markers are drawn."""
    d.s("POST", "/execute/async", {"script": "var done = arguments[0];"
                                   "requestAnimationFrame(function () { requestAnimationFrame(function () {"
                                   " setTimeout(done, 0); }); });", "args": []})


def open_page(d, page):
    d.s("POST", "/url", {"url": "file://" + os.path.abspath(page)})
    errors = d.severe_log()
    if errors:
        fail("script errors while loading the page: %s" % errors)
    if d.js("return typeof ShowHide;") != "function":
        fail("the page defines no ShowHide function")
    for _ in range(100):
        if d.js("return Array.prototype.every.call(document.querySelectorAll('img'),"
                " function (i) { return i.complete && i.naturalWidth > 0; });"):
            break
        time.sleep(0.05)
    else:
        fail("the page's images did not load")
    settle(d)


def block_of(d, link):
    block_id = re.search(r"ShowHide\('([^']+)'\)", d.attribute(link, "onclick")).group(1)
    block = d.find_all("css selector", "#" + block_id)
    if len(block) != 1:
        fail("no block with id %s" % block_id)
    return block_id, block[0]


def wait_for_slices(d, block_id):
    """The number of slice images in the block, once all of them have loaded."""
    for _ in range(100):
        state = d.js("var images = document.querySelectorAll('#' + arguments[0] + ' .zv-slices img');"
                     "var loaded = 0; for (var i = 0; i < images.length; i++)"
                     "  if (images[i].complete && images[i].naturalWidth > 0) loaded++;"
                     "return [images.length, loaded];", block_id)
        if state[0] == state[1]:
            return state[0]
        time.sleep(0.05)
    fail("the slices of block %s did not load" % block_id)


def row_position(d, k, prefix=""):
    return d.js("var row = ZvRow(arguments[1], arguments[0]);"
                "if (!row) return null; var r = row.getBoundingClientRect();"
                "return [location.hash, r.top, r.bottom, window.innerHeight, window.scrollY, row.id];", k, prefix)


def click_at(d, element, x, y):
    """A real mouse click (WebDriver actions) at (x, y) pixels from the
    element's top left corner."""
    size = d.js("var r = arguments[0].getBoundingClientRect(); return [r.width, r.height];", {ELEMENT: element})
    d.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                          "actions": [{"type": "pointerMove", "duration": 0,
                                                       "origin": {ELEMENT: element},
                                                       "x": int(round(x - size[0] / 2)),
                                                       "y": int(round(y - size[1] / 2))},
                                                      {"type": "pointerDown", "button": 0},
                                                      {"type": "pointerUp", "button": 0}]}]})
    d.s("DELETE", "/actions")


def markers_of(d, prefix, view):
    """The markers the page drew in a view: [cluster, centre x, y, label box or None]."""
    return d.js("var f = window[arguments[0]], v = f.views[arguments[1]];"
                "return v.drawn.map(function (m) { return [m.cluster, m.x, m.y, m.label ? m.label.box : null]; });",
                figure_name(prefix), ["sagittal", "coronal", "axial"].index(view))


def figure_name(prefix):
    return "ZvFigure" + ("_" + prefix[:-1] if prefix else "")


def expect_row_shown(d, k, prefix, how):
    hash_, top, bottom, height, _, row_id = row_position(d, k, prefix)
    if hash_ != "#%scluster-%d" % (prefix, k) or row_id != "%scluster-%d" % (prefix, k):
        fail("cluster %d: %s led to '%s'" % (k, how, hash_))
    if top < -1 or bottom > height + 1:
        fail("cluster %d: its row is not in view after %s (top %s, window %s)" % (k, how, top, height))


def follow_marker(d, k, prefix=""):
    """Clicks the number of cluster k in the first view where it is drawn and
    checks that the page then shows its row."""
    d.js("location.hash = ''; window.scrollTo(0, 0);")
    settle(d)
    for view in ("sagittal", "coronal", "axial"):
        for cluster, x, y, box in markers_of(d, prefix, view):
            if cluster == k and box:
                element = d.find_all("css selector", "#%sview-%s" % (prefix, view))[0]
                click_at(d, element, (box[0] + box[2]) / 2, (box[1] + box[3]) / 2)
                expect_row_shown(d, k, prefix, "a click on its number in the %s view" % view)
                return
    fail("cluster %d: no numbered marker in any view" % k)


def view_pixels(d, prefix, view):
    """The coloured pixels of a view's image: [x, y, r, g, b] in image pixels,
    and the image's size."""
    return d.js("var image = document.getElementById(arguments[0]), c = document.createElement('canvas');"
                "c.width = image.naturalWidth; c.height = image.naturalHeight;"
                "var g = c.getContext('2d'); g.drawImage(image, 0, 0);"
                "var p = g.getImageData(0, 0, c.width, c.height).data, out = [];"
                "for (var i = 0; i < p.length; i += 4) if (p[i + 3] > 0)"
                "  out.push([(i / 4) % c.width, Math.floor(i / 4 / c.width), p[i], p[i + 1], p[i + 2]]);"
                "return [c.width, c.height, out];", prefix + "data-" + view)


def hidden_voxels(d, prefix, view):
    """Coloured pixels of the view's image that its screenshot does not show
    in their colour at their centre, with the markers as they are drawn."""
    element = d.find_all("css selector", "#%sview-%s" % (prefix, view))[0]
    width, height, pixels = view_pixels(d, prefix, view)
    shot = decode_png(base64.b64decode(d.s("GET", "/element/%s/screenshot" % element)))
    scale = len(shot[0]) / width
    if abs(len(shot) / height - scale) > 0.02:
        fail("%s: the view is shown out of proportion" % view)
    hidden = []
    for x, y, r, g, b in pixels:
        sx, sy = int((x + 0.5) * scale), int((y + 0.5) * scale)
        if tuple(shot[sy][sx][:3]) != (r, g, b):
            hidden.append((x, y))
    return hidden, len(pixels)


def decode_png(data):
    """Rows of (r, g, b[, a]) tuples of an 8-bit RGB or RGBA PNG (as
    Chromium's screenshots are)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG image")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                fail("screenshot of depth %d, colour type %d" % (depth, colour))
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, bpp = zlib.decompress(idat), 3 if colour == 2 else 4
    stride, rows, previous = width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = previous[x]
            c = previous[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + bpp]) for i in range(0, stride, bpp)])
        previous = line
    return rows


def set_markers(d, prefix, mode):
    radio = d.find_all("css selector", '#%sfigure input[value="%s"]' % (prefix, mode))
    if len(radio) != 1:
        fail("no marker control '%s'" % mode)
    d.click(radio[0])
    settle(d)


def check_data_visible(d, name, prefix="", probe=False):
    """Every coloured pixel of every view shows in the screenshot in its own
    colour, with the largest clusters' markers and with all of them. With
    probe, first shows that the check sees a voxel covered on purpose."""
    if probe:
        d.js("var v = window[arguments[0]].views[2], x = window[arguments[0]].markers[2];"
             "var s = v.view.clientWidth / v.width, g = v.canvas.getContext('2d');"
             "v.canvas.style.zIndex = 5; g.fillStyle = '#000';"
             "g.fillRect(x[x.length - 3] * s - 2, x[x.length - 2] * s - 2, 4, 4);", figure_name(prefix))
        hidden, _ = hidden_voxels(d, prefix, "axial")
        if not hidden:
            fail("%s: a voxel covered on purpose was not seen: the visibility check cannot be trusted" % name)
        d.js("var v = window[arguments[0]].views[2]; v.canvas.style.zIndex = ''; ZvDraw(window[arguments[0]], v);",
             figure_name(prefix))
    for mode in ("all", "largest"):
        set_markers(d, prefix, mode)
        for view in ("sagittal", "coronal", "axial"):
            hidden, total = hidden_voxels(d, prefix, view)
            if not total:
                fail("%s %s: no coloured pixel to check" % (name, view))
            if hidden:
                fail("%s %s, markers '%s': %d of %d coloured pixels hidden, first at %s"
                     % (name, view, mode, len(hidden), total, hidden[0]))


def check_letters(d, view_selector, what):
    """The four letters of each view lie outside it, each in the middle of the
    side it names, all at one small distance from the view, with no
    background, border or padding from another style."""
    expected = {"sagittal": "PASI", "coronal": "LRSI", "axial": "LRAP"}
    found = d.js("return Array.prototype.map.call(document.querySelectorAll(arguments[0]), function (view) {"
                 "  var v = view.getBoundingClientRect();"
                 "  return [v.width, v.height, Array.prototype.map.call(view.querySelectorAll('.zv-letter'),"
                 "    function (l) {"
                 "      var r = l.getBoundingClientRect(), s = getComputedStyle(l);"
                 "      return [l.textContent, r.left - v.left, r.top - v.top, r.right - v.left, r.bottom - v.top,"
                 "              s.backgroundColor, s.borderLeftWidth, s.paddingLeft];"
                 "    })];"
                 "});", view_selector)
    if len(found) != 3:
        fail("%s: %d views with letters" % (what, len(found)))
    for name, (w, h, letters) in zip(("sagittal", "coronal", "axial"), found):
        if "".join(l[0] for l in letters) != expected[name]:
            fail("%s %s: letters %s" % (what, name, [l[0] for l in letters]))
        left, right, top, bottom = letters
        gaps = [-left[3], right[1] - w, -top[4], bottom[2] - h]
        centres = [(left[2] + left[4]) / 2 - h / 2, (right[2] + right[4]) / 2 - h / 2,
                   (top[1] + top[3]) / 2 - w / 2, (bottom[1] + bottom[3]) / 2 - w / 2]
        if not all(0 <= g <= 6 for g in gaps) or max(gaps) - min(gaps) > 0.5 or max(map(abs, centres)) > 1.5:
            fail("%s %s: letters not outside the middle of their sides at one distance: gaps %s, off centre %s"
                 % (what, name, gaps, centres))
        for l in letters:
            if l[5] not in ("rgba(0, 0, 0, 0)", "transparent") or l[6] != "0px" or l[7] != "0px":
                fail("%s %s: letter %s has a style of its own: background %s, border %s, padding %s"
                     % (what, name, l[0], l[5], l[6], l[7]))


def press(d, *keys):
    """Key presses through WebDriver actions, to the focused element."""
    actions = []
    for key in keys:
        actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
    d.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    d.s("DELETE", "/actions")


TAB, ENTER, RIGHT = "\ue004", "\ue007", "\ue014"


def element_of(d, script, *args):
    found = d.js(script, *args)
    if not found:
        fail("no element for %s" % script)
    return found[ELEMENT]


def check_keyboard(d, clusters):
    """From the top of the page the Tab key reaches the skip link, the marker
    control and each view once, then the section; in a view the arrow keys
    step through its markers and Enter goes to the row; the skip link goes to
    the table."""
    d.js("location.hash = ''; window.scrollTo(0, 0); document.activeElement.blur();")
    stops = []
    for _ in range(7):
        press(d, TAB)
        stops.append(d.js("var e = document.activeElement; var r = e.getBoundingClientRect();"
                          "return [e.tagName === 'INPUT' ? 'INPUT' : e.id || e.className || e.tagName,"
                          " r.width > 0 && r.left >= 0];"))
    # The first press may only bring the focus into the page.
    if stops[0][0] == "BODY":
        stops.pop(0)
    names = [s[0] for s in stops[:6]]
    want = ["zv-skip", "INPUT", "view-sagittal", "view-coronal", "view-axial", "h"]
    if names != want:
        fail("tab stops from the top of the page: %s, expected %s" % (names, want))
    if not stops[0][1]:
        fail("the skip link is not shown when it has the focus")
    d.js("document.getElementById('view-sagittal').focus();")
    press(d, RIGHT)
    first = d.js("var v = ZvFigure.views[0]; return [v.focus, v.drawn.length ? v.drawn[0].cluster : 0,"
                 " document.getElementById('status').textContent];")
    if first[0] != 0 or not first[2].startswith("Cluster %d, peak at " % first[1]):
        fail("the arrow key in a view: focus %s, status '%s'" % (first[0], first[2]))
    press(d, RIGHT)
    second = d.js("var v = ZvFigure.views[0]; return v.drawn[v.focus].cluster;")
    if clusters > 1 and second == first[1]:
        fail("the second arrow key stayed on cluster %d" % second)
    press(d, ENTER)
    expect_row_shown(d, second, "", "Enter on a marker")
    d.js("location.hash = ''; window.scrollTo(0, 0); document.querySelector('.zv-skip').focus();")
    press(d, ENTER)
    if d.js("return location.hash;") != "#clusters":
        fail("the skip link led to '%s'" % d.js("return location.hash;"))


def check_zoom(d, wide):
    """Views in whole page pixels per image pixel; on a wide window, at the
    figure's full zoom (twice the former, 6 pixels per 2 mm voxel)."""
    zooms = d.js("return ZvFigure.views.map(function (v) {"
                 "  var r = v.view.getBoundingClientRect();"
                 "  return [r.width / v.image.naturalWidth, r.height / v.image.naturalHeight];"
                 "}).concat([ZvFigure.zoom]);")
    full = zooms.pop()
    for w, h in zooms:
        if abs(w - round(w)) > 0.01 or abs(w - h) > 0.01:
            fail("views shown at %s page pixels per image pixel, not whole and square" % zooms)
    if wide and (full != 6 or any(abs(w - full) > 0.01 for w, _ in zooms)):
        fail("on a wide window the views are shown at %s, not at the full zoom %d" % (zooms, full))


def cluster_link(d, k, prefix=""):
    return element_of(d, "var row = ZvRow(arguments[1], arguments[0]);"
                      "return row && row.nextElementSibling.querySelector('div.l > a');", k, prefix)


def check_rows(d, clusters, prefix=""):
    """The section's rows: every cluster row visible, numbered by the counter
    (and no other row), a click on its number going back to the figure."""
    counts = d.js("var body = ZvTable(arguments[0]).tBodies[0], out = [];"
                  "for (var i = 0; i < body.rows.length; i++) {"
                  "  var s = getComputedStyle(body.rows[i]); out.push(s.counterIncrement); }"
                  "return [body.rows.length, out];", prefix)
    rows, increments = counts
    if rows != 2 * clusters + 3:
        fail("%d rows in the section for %d clusters" % (rows, clusters))
    numbered = [i for i, c in enumerate(increments) if c != "none"]
    if numbered != list(range(2, 2 * clusters + 2, 2)) or any(increments[i] != "zv-cluster 1" for i in numbered):
        fail("the rows the counter numbers: %s" % numbered)
    for k in (1, clusters):
        row = element_of(d, "return ZvRow(arguments[1], arguments[0]);", k, prefix)
        d.js("arguments[0].scrollIntoView();", {ELEMENT: row})
        if not d.displayed(row):
            fail("cluster row %d is not visible" % k)
        click_at(d, row, 8, 8)
        hash_, top = d.js("var f = document.getElementById(arguments[0] + 'figure');"
                          "return [location.hash, f.getBoundingClientRect().top];", prefix)
        if hash_ != "#%sfigure" % prefix or not -1 <= top < 100:
            fail("cluster %d: its number led to '%s' with the figure at %s" % (k, hash_, top))


def check_blocks(d, clusters, sliced):
    for k in range(1, clusters + 1):
        link = cluster_link(d, k)
        block_id, block = block_of(d, link)
        if d.displayed(block):
            fail("cluster %d: block visible before any click" % k)
        if d.find_all("css selector", "#%s .zv-slices" % block_id):
            fail("cluster %d: slices built before the block opened" % k)
        d.click(link)
        if not d.displayed(block):
            fail("cluster %d: block still hidden after a click" % k)
        text = d.text(block)
        if "Local peaks:" not in text or "Cluster breakdown:" not in text:
            fail("cluster %d: the opened block lacks its peaks or breakdown" % k)
        if wait_for_slices(d, block_id) != (3 if k <= sliced else 0):
            fail("cluster %d: the opened block does not show its slices" % k)
        if d.js("var o = ZvOwner(document.getElementById(arguments[0])); return o && o.cluster;", block_id) != k:
            fail("cluster %d: its block belongs to another cluster" % k)
        d.click(link)
        if d.displayed(block):
            fail("cluster %d: block still visible after a second click" % k)
        d.click(link)
        if wait_for_slices(d, block_id) != (3 if k <= sliced else 0):
            fail("cluster %d: reopening the block changed its slices" % k)
        d.click(link)


def labels_apart(d, prefix, name):
    """The numbers drawn in each view: inside it and apart from each other."""
    for view in ("sagittal", "coronal", "axial"):
        boxes = [m[3] for m in markers_of(d, prefix, view) if m[3]]
        size = d.js("var r = document.getElementById(arguments[0]).getBoundingClientRect();"
                    "return [r.width, r.height];", prefix + "view-" + view)
        for i, a in enumerate(boxes):
            if a[0] < 0 or a[1] < 0 or a[2] > size[0] or a[3] > size[1]:
                fail("%s %s: a number outside the view at %s" % (name, view, a))
            for b in boxes[:i]:
                if a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]:
                    fail("%s %s: numbers over each other at %s and %s" % (name, view, a, b))


def check_print(d, artefacts):
    """With the print style (the page as printed, on an A4-wide window): the
    three views side by side on one row, no marker control, skip link or
    show/hide link, the markers as shown on screen; the printed PDF is kept."""
    d.s("POST", "/window/rect", {"width": 794, "height": 1123})
    d.s("POST", "/goog/cdp/execute", {"cmd": "Emulation.setEmulatedMedia", "params": {"media": "print"}})
    settle(d)
    state = d.js("var views = ['sagittal', 'coronal', 'axial'].map(function (n) {"
                 "  return document.getElementById('view-' + n).getBoundingClientRect(); });"
                 "var shown = function (s) { return Array.prototype.filter.call(document.querySelectorAll(s),"
                 "  function (e) { return e.getClientRects().length > 0; }).length; };"
                 "return [views.map(function (r) { return [r.top, r.bottom, r.left, r.right]; }),"
                 " shown('.zv-controls'), shown('a.zv-skip'), shown('a[onclick^=\"ShowHide\"]:not(.h)'),"
                 " shown('a.h'), ZvFigure.views.map(function (v) { return v.drawn.length; }),"
                 " document.documentElement.clientWidth];")
    views, controls, skip, toggles, headings, drawn, width = state
    tops, bottoms = [v[0] for v in views], [v[1] for v in views]
    if max(tops) >= min(bottoms) or views[0][3] > views[1][2] or views[1][3] > views[2][2] or views[2][3] > width:
        fail("printed, the views are not on one row: %s in %s pixels" % (views, width))
    if controls or skip or toggles or not headings:
        fail("printed: %d marker controls, %d skip links, %d show/hide links, %d headings" % (controls, skip, toggles,
                                                                                           headings))
    if not all(drawn):
        fail("printed: markers per view %s" % drawn)
    with open(os.path.join(artefacts, "report_printed.pdf"), "wb") as f:
        f.write(base64.b64decode(d.s("POST", "/print", {"orientation": "portrait"})))
    d.s("POST", "/goog/cdp/execute", {"cmd": "Emulation.setEmulatedMedia", "params": {"media": ""}})
    d.s("POST", "/window/rect", {"width": 1200, "height": 1000})
    settle(d)


def check_example(d, program, data, artefacts):
    page, clusters = make_page(program, data, artefacts)
    if clusters < 2:
        fail("the example map should give several clusters, got %d" % clusters)
    open_page(d, page)
    if "neurological convention" not in d.text(d.find_all("css selector", "#figure")[0]):
        fail("the figure does not state its convention")
    check_zoom(d, False)
    d.screenshot(os.path.join(artefacts, "report_figure.png"))
    check_letters(d, "#figure .zv-view", "projections")
    check_data_visible(d, "example", probe=True)
    labels_apart(d, "", "example")
    for k in range(1, clusters + 1):
        follow_marker(d, k)
    check_rows(d, clusters)
    check_blocks(d, clusters, 50)
    check_keyboard(d, clusters)
    # The slices' letters, in the block of cluster 1.
    d.click(cluster_link(d, 1))
    block_id, _ = block_of(d, cluster_link(d, 1))
    wait_for_slices(d, block_id)
    check_letters(d, "#%s .zv-slices .zv-view" % block_id, "slices")
    errors = d.severe_log()
    if errors:
        fail("script errors while clicking: %s" % errors)
    d.js("location.hash = ''; window.scrollTo(0, 0);")
    settle(d)
    d.screenshot(os.path.join(artefacts, "report_cluster_1_open.png"))
    check_print(d, artefacts)
    # On a wide window (a 1920-pixel screen) the views grow to the figure's
    # full zoom.
    d.s("POST", "/window/rect", {"width": 1920, "height": 1080})
    settle(d)
    check_zoom(d, True)
    check_data_visible(d, "example on a wide window")
    d.s("POST", "/window/rect", {"width": 1200, "height": 1000})
    settle(d)
    print("ok: the example's figure shows every voxel with its markers, numbers lead to rows and back, the keyboard "
          "reaches each view once, letters outside each side, every block shows and hides with its slices")


def check_spheres(d, program, data, artefacts):
    page = make_spheres_page(program, data, artefacts)
    open_page(d, page)
    check_data_visible(d, "three spheres", probe=True)
    for view in ("sagittal", "coronal", "axial"):
        drawn = markers_of(d, "", view)
        if sorted(m[0] for m in drawn if m[3]) != [1, 2, 3]:
            fail("three spheres %s: numbered markers %s" % (view, [m[0] for m in drawn if m[3]]))
    for k in (1, 2, 3):
        follow_marker(d, k)
    end_without_errors(d, os.path.join(artefacts, "report_three_spheres.png"))
    print("ok: three spheres, the single voxel and the 19 voxels visible under their numbered rings")


def check_empty(d, program, data, artefacts):
    """A map without a cluster: a page without errors, its "(none)" row not
    numbered, no marker."""
    _, (nx, ny, nz) = example_header(data)
    page, clusters = report(program, data, artefacts, write_map(data, artefacts, "empty", [0.0] * (nx * ny * nz)),
                            "empty", background=False)
    if clusters != 0:
        fail("an empty map gave %d clusters" % clusters)
    open_page(d, page)
    state = d.js("var body = ZvTable('').tBodies[0], out = [];"
                 "for (var i = 0; i < body.rows.length; i++) {"
                 "  var row = body.rows[i]; out.push([getComputedStyle(row).counterIncrement,"
                 "                                   getComputedStyle(row, '::before').content]); }"
                 "return [out, ZvFigure.views.map(function (v) { return v.drawn.length; })];")
    rows, drawn = state
    if len(rows) != 4 or any(r[0] != "none" for r in rows) or rows[2][1] != '""' or drawn != [0, 0, 0]:
        fail("an empty map's page: rows %s, markers %s" % (rows, drawn))
    errors = d.severe_log()
    if errors:
        fail("script errors: %s" % errors)


def check_150(d, program, data, artefacts):
    page = make_blobs_page(program, data, artefacts, 150)
    open_page(d, page)
    check_data_visible(d, "150 clusters")
    for mode, most in (("all", 150), ("none", 0), ("largest", 30)):
        set_markers(d, "", mode)
        labels_apart(d, "", "150 clusters, markers '%s'" % mode)
        for view in ("sagittal", "coronal", "axial"):
            drawn = markers_of(d, "", view)
            numbered = [m for m in drawn if m[3]]
            if len(numbered) > most or (mode == "largest" and not 10 <= len(numbered) <= 30):
                fail("150 clusters %s, markers '%s': %d numbered" % (view, mode, len(numbered)))
            if mode == "all" and len(drawn) < 100:
                fail("150 clusters %s: only %d markers with all shown" % (view, len(drawn)))
    # Numbered first: the largest clusters.
    sizes = d.js("return ZvFigure.sizes;")
    numbered = [m[0] for m in markers_of(d, "", "axial") if m[3]]
    if min(sizes[k - 1] for k in numbered) < sorted(sizes, reverse=True)[min(len(sizes), 240) - 1]:
        fail("150 clusters: small clusters numbered before large ones")
    follow_marker(d, numbered[0])
    end_without_errors(d, os.path.join(artefacts, "report_150_clusters.png"))
    print("ok: 150 clusters, every voxel visible, at most 30 numbers per view apart from each other")


def check_many(d, program, data, artefacts, count):
    page = make_many_page(program, data, artefacts, count)
    started = time.time()
    open_page(d, page)
    seconds = time.time() - started
    state = d.js("var body = ZvTable('').tBodies[0];"
                 "return [body.rows.length, ZvFigure.sizes.length, ZvFigure.slices.length,"
                 " document.querySelectorAll('.zv-slices').length,"
                 " ZvFigure.views.map(function (v) { return v.drawn.length; })];")
    rows, sizes, sliced, built, drawn = state
    if [rows, sizes, sliced, built] != [2 * count + 3, count, 50, 0] or not all(0 <= n <= 30 for n in drawn):
        fail("rows, clusters, sliced clusters, built slices, markers per view: %s" % state)
    for k, slices in ((1, 3), (50, 3), (51, 0), (count, 0)):
        link = cluster_link(d, k)
        block_id, block = block_of(d, link)
        d.click(link)
        if not d.displayed(block):
            fail("cluster %d: block still hidden after a click" % k)
        if wait_for_slices(d, block_id) != slices:
            fail("cluster %d: expected %d slices in its block" % (k, slices))
    # Where the map is too dense for any number to fit, none is drawn; the
    # last row is still reached as a marker reaches it.
    d.js("ZvGoTo(ZvRow('', arguments[0]));", count)
    expect_row_shown(d, count, "", "going to the last row")
    end_without_errors(d, os.path.join(artefacts, "report_many_clusters.png"))
    print("ok: a page of %d clusters (%.1f MB) opened in %.1f s with every row in place"
          % (count, os.path.getsize(page) / 1e6, seconds))


def check_meta_maps(d, meta_maps, data, artefacts):
    """The page of meta_maps --report: two reports with ids of their own."""
    work = tempfile.mkdtemp(prefix="vovid-meta-report-")
    try:
        studies = os.path.join(work, "studies")
        subprocess.run(["/usr/bin/python3", os.path.join(data, "make_study_set.py"), studies, "--studies", "20",
                        "--spacing", "4", "--seed", "3"], check=True, capture_output=True)
        prefix = os.path.join(work, "m")
        run = subprocess.run([meta_maps, os.path.join(studies, "studies.csv"), prefix, "--moderators", "age",
                              "--mask", os.path.join(studies, "mask.nii.gz"), "--report", "3.1"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            fail("meta_maps ended with %d: %s" % (run.returncode, run.stdout[-500:]))
        found = re.search(r"Report: .*: (\d+) clusters? of z >= 3.1, (\d+) of z <= -3.1", run.stdout)
        if not found:
            fail("meta_maps printed no cluster counts: %s" % run.stdout)
        page = os.path.join(artefacts, "meta_maps_report.html")
        shutil.copyfile(prefix + "_report.html", page)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    counts = {"positive": int(found.group(1)), "negative": int(found.group(2))}
    open_page(d, page)
    for name, clusters in counts.items():
        prefix, figure = name + "-", "ZvFigure_" + name
        if clusters < 3:
            fail("%s: too few clusters to check (%d)" % (name, clusters))
        loaded = d.js("var p = arguments[0];"
                      "return ['projection-sagittal', 'projection-coronal', 'projection-axial', 'legend-scale']"
                      ".map(function (id) { var i = document.getElementById(p + id);"
                      "  return !!i && i.complete && i.naturalWidth > 0; });", prefix)
        if loaded != [True] * 4:
            fail("%s: figure images not all loaded: %s" % (name, loaded))
        if d.js("return window[arguments[0]].sizes.length;", figure) != clusters:
            fail("%s: the figure does not know its %d clusters" % (name, clusters))
        check_rows(d, clusters, prefix)
        check_data_visible(d, name, prefix)
        labels_apart(d, prefix, name)
        for k in (1, 2, 3):
            link = cluster_link(d, k, prefix)
            block_id, block = block_of(d, link)
            d.click(link)
            if not d.displayed(block):
                fail("%s cluster %d: block still hidden after a click" % (name, k))
            if wait_for_slices(d, block_id) != 3:
                fail("%s cluster %d: the opened block does not show three slices" % (name, k))
            own = d.js("var o = ZvOwner(document.getElementById(arguments[0])); return !!o &&"
                       " o.figure === window[arguments[1]] && o.cluster === arguments[2] &&"
                       " document.querySelector('#' + arguments[0] + ' .zv-slices img')"
                       ".src.indexOf(window[arguments[1]].sheets[0]) > 0;", block_id, figure, k)
            if not own:
                fail("%s cluster %d: its block's slices are not its own report's" % (name, k))
        follow_marker(d, [m[0] for m in markers_of(d, prefix, "axial") if m[3]][0], prefix)
    end_without_errors(d, os.path.join(artefacts, "meta_maps_report.png"))
    print("ok: the meta_maps report's %d positive and %d negative clusters, each report with its own figure, rows, "
          "markers and slices" % (counts["positive"], counts["negative"]))


def first_rows(d, program, data, artefacts, count):
    """Loads a page of `count` clusters 5 times and prints the median time
    from the start of the navigation until the figure's images are loaded and
    the rows of the first two clusters are laid out in the window (polled
    every frame)."""
    page = make_many_page(program, data, artefacts, count)
    times = []
    for _ in range(5):
        d.s("POST", "/url", {"url": "about:blank"})
        d.s("POST", "/url", {"url": "file://" + os.path.abspath(page)})
        started = time.time()
        while True:
            state = d.s("POST", "/execute/async", {"script": """
var done = arguments[arguments.length - 1];
requestAnimationFrame(function () { setTimeout(function () {
  var figure = document.querySelectorAll('#figure img'), images = figure.length >= 4;
  for (var i = 0; i < figure.length; i++) images = images && figure[i].complete;
  var body = document.querySelector('#clusters > div.e > div.b > table > tbody');
  var row = body && body.rows.length > 4 ? body.rows[4] : null, r = row && row.getBoundingClientRect();
  done([performance.now(), location.protocol === 'file:' && images && !!r && r.height > 0 &&
        r.top < innerHeight]);
}, 0); });""", "args": []})
            if state[1]:
                times.append(state[0] / 1000.0)
                break
            if time.time() - started > 120:
                fail("the page's first rows did not show in two minutes")
        while d.js("return document.readyState;") != "complete":
            time.sleep(0.05)
    times.sort()
    print("first rows of a page of %d clusters (%.1f MB): median %.3f s, range %.3f-%.3f s over %d loads"
          % (count, os.path.getsize(page) / 1e6, times[2], times[0], times[-1], len(times)))


def main():
    if (len(sys.argv) not in (4, 6) or len(sys.argv) == 6 and sys.argv[4] not in ("--many", "--meta-maps",
                                                                                   "--first-rows")):
        fail("usage: report_page.py program data-folder artefact-folder [--many N | --meta-maps program | "
             "--first-rows N]")
    program, data, artefacts = sys.argv[1:4]
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            fail("%s is missing: install the Debian packages chromium and chromium-driver" % tool)
    os.makedirs(artefacts, exist_ok=True)

    profile = tempfile.mkdtemp(prefix="vovid-chromium-")
    port = free_port()
    log_name = "chromedriver_%s.log" % sys.argv[4][2:] if len(sys.argv) == 6 else "chromedriver.log"
    driver_log = open(os.path.join(artefacts, log_name), "w")
    server = subprocess.Popen([CHROMEDRIVER, "--port=%d" % port], stdout=driver_log, stderr=subprocess.STDOUT)
    d = Driver(port)
    try:
        for _ in range(100):
            try:
                if d.call("GET", "/status").get("ready"):
                    break
            except (urllib.error.URLError, ConnectionError):
                pass
            time.sleep(0.1)
        else:
            fail("chromedriver did not start")
        flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=1200,1000"]
        created = d.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": flags},
            "goog:loggingPrefs": {"browser": "ALL"},
            "pageLoadStrategy": "none" if sys.argv[4:5] == ["--first-rows"] else "normal",
            "timeouts": {"pageLoad": 600000, "script": 600000}}}})
        d.session = created["sessionId"]

        # The error check must see errors: a page with a broken script first
        # (timing checks none).
        if sys.argv[4:5] != ["--first-rows"]:
            d.s("POST", "/url", {"url": "data:text/html,<script>thisFunctionDoesNotExist();</script>"})
            if not d.severe_log():
                fail("a deliberate script error was not reported: the error check cannot be trusted")

        if len(sys.argv) == 6 and sys.argv[4] == "--meta-maps":
            check_meta_maps(d, sys.argv[5], data, artefacts)
        elif len(sys.argv) == 6 and sys.argv[4] == "--first-rows":
            first_rows(d, program, data, artefacts, int(sys.argv[5]))
        elif len(sys.argv) == 6:
            check_many(d, program, data, artefacts, int(sys.argv[5]))
        else:
            check_example(d, program, data, artefacts)
            check_spheres(d, program, data, artefacts)
            check_empty(d, program, data, artefacts)
            check_150(d, program, data, artefacts)
    finally:
        if d.session:
            try:
                d.call("DELETE", "/session/%s" % d.session)
            except SystemExit:
                pass
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
        driver_log.close()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
