#!/usr/bin/python3
"""Opens the cluster report page in headless Chromium, driven through
chromedriver's WebDriver protocol, and checks that the page loads without
script errors; that its figure shows three projections with one marker per
cluster and view, and that each marker scrolls to its cluster's row and each
row's number back to the figure; that every cluster row is visible; and that
each cluster's "Show / Hide additional cluster information" link shows and
then hides that cluster's block, building the slices through its peak only
when it first opens. Keeps screenshots as artefacts: the figure
(report_figure.png) and the figure with cluster 1's block open
(report_cluster_1_open.png).

With --many N, checks instead that a page of N isolated one-voxel clusters
opens (within the test's time-out) without script errors, with every row
numbered and every marker in place, slices only for the first 50 clusters,
and a marker that still scrolls to the last row (report_many_clusters.png).

With --meta-maps PROGRAM, checks instead the page of two reports that
meta_maps --report writes for a synthetic study set: each report's figure,
rows, markers, links back to its own figure, and blocks with slices from its
own figure, apart from the other report's (meta_maps_report.png).

    report_page.py <cluster_report program> <data folder> <artefact folder>
                   [--many N | --meta-maps <meta_maps program>]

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
        fail("cluster_report ended with %d: %s" % (run.returncode, run.stdout[-500:]))
    found = re.search(r": (\d+) clusters", run.stdout)
    if not found:
        fail("cluster_report printed no cluster count")
    return int(found.group(1))


def make_page(program, data, folder):
    page = os.path.join(folder, "report.html")
    clusters = run_tool(program, [os.path.join(data, "report_zmap_2mm.nii.gz"), "2", page,
                                  "--probability", os.path.join(data, "report_probability_2mm.nii.gz"),
                                  "--atlas", os.path.join(data, "report_atlas_2mm.nii.gz"),
                                  "--background", os.path.join(data, "brain_mask_2mm.nii.gz")])
    return page, clusters


def make_many_page(program, data, folder, count):
    """A map on the example's grid with `count` isolated one-voxel clusters
    (every other voxel along each axis, away from the faces), each of its own
    value, written with the example map's header."""
    with gzip.open(os.path.join(data, "report_zmap_2mm.nii.gz")) as f:
        header = f.read(352)
    nx, ny, nz = struct.unpack("<3h", header[42:48])
    positions = [(i, j, k) for k in range(2, nz - 2, 2) for j in range(2, ny - 2, 2) for i in range(2, nx - 2, 2)]
    if len(positions) < count:
        fail("the grid holds only %d isolated voxels" % len(positions))
    random.Random(1).shuffle(positions)
    values = [0.0] * (nx * ny * nz)
    for n, (i, j, k) in enumerate(positions[:count]):
        values[i + nx * (j + ny * k)] = 3.2 + 0.0001 * n
    map_path = os.path.join(folder, "many_clusters.nii.gz")
    with gzip.open(map_path, "wb", compresslevel=1) as f:
        f.write(header)
        f.write(struct.pack("<%df" % len(values), *values))
    page = os.path.join(folder, "many_clusters.html")
    clusters = run_tool(program, [map_path, "2", page,
                                  "--probability", os.path.join(data, "report_probability_2mm.nii.gz"),
                                  "--atlas", os.path.join(data, "report_atlas_2mm.nii.gz"),
                                  "--background", os.path.join(data, "brain_mask_2mm.nii.gz")])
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
    d.screenshot(shot)


def open_page(d, page):
    d.s("POST", "/url", {"url": "file://" + os.path.abspath(page)})
    errors = d.severe_log()
    if errors:
        fail("script errors while loading the page: %s" % errors)
    if d.js("return typeof ShowHide;") != "function":
        fail("the page defines no ShowHide function")


def block_of(d, link):
    block_id = re.search(r"ShowHide\('([^']+)'\)", d.attribute(link, "onclick")).group(1)
    block = d.find_all("css selector", "#" + block_id)
    if len(block) != 1:
        fail("no block with id %s" % block_id)
    return block_id, block[0]


def wait_for_slices(d, block_id):
    """The number of slice images in the block, once all of them have loaded."""
    for _ in range(100):
        state = d.js("var images = document.querySelectorAll('#' + arguments[0] + ' .slices img');"
                     "var loaded = 0; for (var i = 0; i < images.length; i++)"
                     "  if (images[i].complete && images[i].naturalWidth > 0) loaded++;"
                     "return [images.length, loaded];", block_id)
        if state[0] == state[1]:
            return state[0]
        time.sleep(0.05)
    fail("the slices of block %s did not load" % block_id)


def row_position(d, k, prefix=""):
    return d.js("var row = document.getElementById(arguments[1] + 'cluster-' + arguments[0]);"
                "if (!row) return null; var r = row.getBoundingClientRect();"
                "return [location.hash, r.top, r.bottom, window.innerHeight, window.scrollY];", k, prefix)


def follow_marker(d, k, covered_is_fine=False, prefix=""):
    """Clicks a marker of cluster k (in the first view where no other marker
    covers it) and checks that the page then shows its row. Where markers
    are dense, one may be covered in every view: with covered_is_fine its
    link is then followed as a click on it would. prefix: that of the
    report's element ids."""
    d.js("location.hash = ''; window.scrollTo(0, 0);")
    before = row_position(d, k, prefix)
    if before is None:
        fail("cluster %d: no row with id %scluster-%d" % (k, prefix, k))
    markers = d.find_all("css selector", '#%sfigure map area[href="#%scluster-%d"]' % (prefix, prefix, k))
    if len(markers) != 3:
        fail("cluster %d: %d markers, expected one per view" % (k, len(markers)))
    for marker in markers:
        if d.try_click(marker):
            break
    else:
        if not covered_is_fine:
            fail("cluster %d: every marker is covered by another" % k)
        d.js("arguments[0].click();", {ELEMENT: markers[0]})
    hash_, top, bottom, height, scrolled = row_position(d, k, prefix)
    if hash_ != "#%scluster-%d" % (prefix, k):
        fail("cluster %d: the marker led to '%s'" % (k, hash_))
    if top < -1 or bottom > height + 1:
        fail("cluster %d: its row is not in view after the marker's click (top %s, window %s)" % (k, top, height))
    if before[2] > height and scrolled <= 0:
        fail("cluster %d: the row was below the window and the page did not scroll" % k)


def check_example(d, program, data, artefacts):
    page, clusters = make_page(program, data, artefacts)
    if clusters < 2:
        fail("the example map should give several clusters, got %d" % clusters)
    open_page(d, page)

    # The figure: three projections and a legend, loaded; the convention stated.
    loaded = d.js("return ['projection-sagittal', 'projection-coronal', 'projection-axial', 'legend-scale']"
                  ".map(function (id) { var i = document.getElementById(id);"
                  "  return !!i && i.complete && i.naturalWidth > 0; });")
    if loaded != [True] * 4:
        fail("figure images not all loaded: %s" % loaded)
    if "neurological convention" not in d.text(d.find_all("css selector", "#figure")[0]):
        fail("the figure does not state its convention")
    d.screenshot(os.path.join(artefacts, "report_figure.png"))

    # Cluster rows: the rows of the section's table whose second cell holds
    # millimetre coordinates; the page's first cell numbers them.
    section = d.find_all("css selector", "div.e > div.b > table")
    if len(section) != 1:
        fail("expected one cluster table, found %d" % len(section))
    rows = []
    for row in d.find_all("xpath", "./tbody/tr", section[0]):
        cells = d.find_all("xpath", "./td", row)
        if len(cells) == 6 and re.fullmatch(r"-?\d+,-?\d+,-?\d+", d.text(cells[1]) or ""):
            rows.append((row, cells[0]))
    if len(rows) != clusters:
        fail("expected %d cluster rows, found %d" % (clusters, len(rows)))
    for i, (row, number) in enumerate(rows):
        if not d.displayed(row):
            fail("cluster row %d is not visible" % (i + 1))
        if d.attribute(row, "id") != "cluster-%d" % (i + 1) or d.text(number) != str(i + 1):
            fail("cluster row %d is numbered '%s' with id %s" % (i + 1, d.text(number), d.attribute(row, "id")))

    links = d.find_all("link text", "Show / Hide additional cluster information")
    if len(links) != clusters:
        fail("expected %d cluster links, found %d" % (clusters, len(links)))
    for i, link in enumerate(links):
        block_id, block = block_of(d, link)
        if d.displayed(block):
            fail("cluster %d: block visible before any click" % (i + 1))
        if d.find_all("css selector", "#%s .slices" % block_id):
            fail("cluster %d: slices built before the block opened" % (i + 1))
        d.click(link)
        if not d.displayed(block):
            fail("cluster %d: block still hidden after a click" % (i + 1))
        if "Local peaks:" not in d.text(block):
            fail("cluster %d: the opened block shows no local peaks" % (i + 1))
        if "Cluster breakdown:" not in d.text(block):
            fail("cluster %d: the opened block shows no breakdown" % (i + 1))
        if wait_for_slices(d, block_id) != 3:
            fail("cluster %d: the opened block does not show three slices" % (i + 1))
        # Other clusters' blocks stay hidden.
        for other in links:
            if other == link:
                continue
            other_id, other_block = block_of(d, other)
            if d.displayed(other_block):
                fail("cluster %d: opening it also opened block %s" % (i + 1, other_id))
        d.click(link)
        if d.displayed(block):
            fail("cluster %d: block still visible after a second click" % (i + 1))
        # Opening it again shows the same slices, not a second set.
        d.click(link)
        if wait_for_slices(d, block_id) != 3:
            fail("cluster %d: reopening the block changed its slices" % (i + 1))
        d.click(link)

    # With every block open the page is taller than the window: each marker
    # must scroll to its row, and each row's number back to the figure.
    for link in links:
        d.click(link)
    for k in range(1, clusters + 1):
        follow_marker(d, k)
        back = d.find_all("css selector", "a.n", rows[k - 1][1])
        if len(back) != 1 or not (d.attribute(back[0], "href") or "").endswith("#figure"):
            fail("cluster %d: its number is not a link to the figure" % k)
        d.click(back[0])
        hash_, top, height = d.js("var r = document.getElementById('figure').getBoundingClientRect();"
                                  "return [location.hash, r.top, window.innerHeight];")
        if hash_ != "#figure" or not -1 <= top < height:
            fail("cluster %d: its number led to '%s' with the figure at %s" % (k, hash_, top))

    errors = d.severe_log()
    if errors:
        fail("script errors while clicking: %s" % errors)

    # The screenshot to look at: the figure with cluster 1's block open.
    for link in links[1:]:
        d.click(link)
    d.js("location.hash = ''; window.scrollTo(0, 0);")
    shot = os.path.join(artefacts, "report_cluster_1_open.png")
    d.screenshot(shot)
    with open(shot, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            fail("the screenshot is not a PNG image")
    print("ok: figure, %d markers per view leading to their rows, rows back to the figure, every block shows "
          "and hides with its slices; screenshots in %s" % (clusters, artefacts))


def check_many(d, program, data, artefacts, count):
    page = make_many_page(program, data, artefacts, count)
    started = time.time()
    open_page(d, page)
    seconds = time.time() - started
    counts = d.js("return [document.querySelectorAll('tr[id^=\"cluster-\"]').length,"
                  " document.querySelectorAll('#figure map area').length,"
                  " ZvFigure.slices.length, document.querySelectorAll('.slices').length];")
    if counts != [count, 3 * count, 50, 0]:
        fail("rows, markers, sliced clusters, built slices: %s" % counts)
    links = d.find_all("link text", "Show / Hide additional cluster information")
    if len(links) != count:
        fail("expected %d cluster links, found %d" % (count, len(links)))
    for k, slices in ((1, 3), (50, 3), (51, 0), (count, 0)):
        block_id, block = block_of(d, links[k - 1])
        d.click(links[k - 1])
        if not d.displayed(block):
            fail("cluster %d: block still hidden after a click" % k)
        if wait_for_slices(d, block_id) != slices:
            fail("cluster %d: expected %d slices in its block" % (k, slices))
    follow_marker(d, count, covered_is_fine=True)
    end_without_errors(d, os.path.join(artefacts, "report_many_clusters.png"))
    print("ok: a page of %d clusters (%.1f MB) opened in %.1f s with every row and marker in place"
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
        found = re.search(r"Report: .*: (\d+) clusters of z >= 3.1, (\d+) of z <= -3.1", run.stdout)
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
        numbered = d.js("return [document.querySelectorAll('#' + arguments[0] + 'clusters tr[id^=\"' + arguments[0] +"
                        " 'cluster-\"]').length, document.querySelectorAll('#' + arguments[0] + 'figure map area')"
                        ".length, document.querySelectorAll('#' + arguments[0] + 'clusters a.n[href=\"#' +"
                        " arguments[0] + 'figure\"]').length];", prefix)
        if numbered != [clusters, 3 * clusters, clusters]:
            fail("%s: rows, markers, links back to the figure: %s for %d clusters" % (name, numbered, clusters))
        links = d.find_all("css selector", "#%sclusters div.l > a" % prefix)
        if len(links) != clusters:
            fail("%s: expected %d cluster links, found %d" % (name, clusters, len(links)))
        for k in (1, 2, 3):
            block_id, block = block_of(d, links[k - 1])
            d.click(links[k - 1])
            if not d.displayed(block):
                fail("%s cluster %d: block still hidden after a click" % (name, k))
            if wait_for_slices(d, block_id) != 3:
                fail("%s cluster %d: the opened block does not show three slices" % (name, k))
            own = d.js("var o = ZvBlocks[arguments[0]]; return !!o && o.figure === window[arguments[1]] &&"
                       " o.cluster === arguments[2] && document.querySelector('#' + arguments[0] + ' .slices img')"
                       ".src.indexOf(window[arguments[1]].sheets[0]) > 0;", block_id, figure, k)
            if not own:
                fail("%s cluster %d: its block's slices are not its own report's" % (name, k))
            follow_marker(d, k, covered_is_fine=True, prefix=prefix)
    end_without_errors(d, os.path.join(artefacts, "meta_maps_report.png"))
    print("ok: the meta_maps report's %d positive and %d negative clusters, each report with its own figure, rows, "
          "markers and slices" % (counts["positive"], counts["negative"]))


def main():
    if (len(sys.argv) not in (4, 6) or len(sys.argv) == 6 and sys.argv[4] not in ("--many", "--meta-maps")):
        fail("usage: report_page.py program data-folder artefact-folder [--many N | --meta-maps program]")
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
            "timeouts": {"pageLoad": 600000, "script": 600000}}}})
        d.session = created["sessionId"]

        # The error check must see errors: a page with a broken script first.
        d.s("POST", "/url", {"url": "data:text/html,<script>thisFunctionDoesNotExist();</script>"})
        if not d.severe_log():
            fail("a deliberate script error was not reported: the error check cannot be trusted")

        if len(sys.argv) == 6 and sys.argv[4] == "--meta-maps":
            check_meta_maps(d, sys.argv[5], data, artefacts)
        elif len(sys.argv) == 6:
            check_many(d, program, data, artefacts, int(sys.argv[5]))
        else:
            check_example(d, program, data, artefacts)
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
