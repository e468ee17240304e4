#!/usr/bin/python3
"""Opens the cluster report page in headless Chromium, driven through
chromedriver's WebDriver protocol, and checks that the page loads without
script errors, that every cluster row is visible, and that each cluster's
"Show / Hide additional cluster information" link shows and then hides that
cluster's block. Keeps a screenshot of the opened block as an artefact.

    report_page.py <cluster_report program> <data folder> <artefact folder>

Standard library only; needs Debian's chromium and chromium-driver.
"""
import base64
import json
import os
import re
import shutil
import socket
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

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return json.loads(response.read().decode() or "{}").get("value")
        except urllib.error.HTTPError as e:
            fail("%s %s: %s" % (method, path, e.read().decode()[:500]))

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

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

    def severe_log(self):
        entries = self.s("POST", "/se/log", {"type": "browser"}) or []
        return [e for e in entries if e.get("level") == "SEVERE"]

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))


def make_page(program, data, folder):
    page = os.path.join(folder, "report.html")
    run = subprocess.run([program, os.path.join(data, "report_zmap_2mm.nii.gz"), "2", page,
                          "--probability", os.path.join(data, "report_probability_2mm.nii.gz"),
                          "--atlas", os.path.join(data, "report_atlas_2mm.nii.gz")],
                         capture_output=True, text=True)
    if run.returncode != 0:
        fail("cluster_report ended with %d: %s" % (run.returncode, run.stdout[-500:]))
    found = re.search(r": (\d+) clusters", run.stdout)
    if not found:
        fail("cluster_report printed no cluster count")
    return page, int(found.group(1))


def main():
    if len(sys.argv) != 4:
        fail("usage: report_page.py program data-folder artefact-folder")
    program, data, artefacts = sys.argv[1:]
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            fail("%s is missing: install the Debian packages chromium and chromium-driver" % tool)
    os.makedirs(artefacts, exist_ok=True)
    page, clusters = make_page(program, data, artefacts)
    if clusters < 2:
        fail("the example map should give several clusters, got %d" % clusters)

    profile = tempfile.mkdtemp(prefix="vovid-chromium-")
    port = free_port()
    driver_log = open(os.path.join(artefacts, "chromedriver.log"), "w")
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
            "goog:loggingPrefs": {"browser": "ALL"}}}})
        d.session = created["sessionId"]

        # The error check must see errors: a page with a broken script first.
        d.s("POST", "/url", {"url": "data:text/html,<script>thisFunctionDoesNotExist();</script>"})
        if not d.severe_log():
            fail("a deliberate script error was not reported: the error check cannot be trusted")

        d.s("POST", "/url", {"url": "file://" + os.path.abspath(page)})
        errors = d.severe_log()
        if errors:
            fail("script errors while loading the page: %s" % errors)
        if d.s("POST", "/execute/sync", {"script": "return typeof ShowHide;", "args": []}) != "function":
            fail("the page defines no ShowHide function")

        # Cluster rows: the rows of the section's table whose first cell holds
        # millimetre coordinates and that carry a Voxels cell.
        section = d.find_all("css selector", "div.e > div.b > table")
        if len(section) != 1:
            fail("expected one cluster table, found %d" % len(section))
        rows = []
        for row in d.find_all("xpath", "./tbody/tr", section[0]):
            cells = d.find_all("xpath", "./td", row)
            if len(cells) == 5 and re.fullmatch(r"-?\d+,-?\d+,-?\d+", d.text(cells[0]) or ""):
                rows.append(row)
        if len(rows) != clusters:
            fail("expected %d cluster rows, found %d" % (clusters, len(rows)))
        for i, row in enumerate(rows):
            if not d.displayed(row):
                fail("cluster row %d is not visible" % (i + 1))

        links = d.find_all("link text", "Show / Hide additional cluster information")
        if len(links) != clusters:
            fail("expected %d cluster links, found %d" % (clusters, len(links)))
        for i, link in enumerate(links):
            block_id = re.search(r"ShowHide\('([^']+)'\)", d.attribute(link, "onclick")).group(1)
            block = d.find_all("css selector", "#" + block_id)
            if len(block) != 1:
                fail("cluster %d: no block with id %s" % (i + 1, block_id))
            if d.displayed(block[0]):
                fail("cluster %d: block visible before any click" % (i + 1))
            d.click(link)
            if not d.displayed(block[0]):
                fail("cluster %d: block still hidden after a click" % (i + 1))
            if "Local peaks:" not in d.text(block[0]):
                fail("cluster %d: the opened block shows no local peaks" % (i + 1))
            if "Cluster breakdown:" not in d.text(block[0]):
                fail("cluster %d: the opened block shows no breakdown" % (i + 1))
            if i == 0:
                shot = os.path.join(artefacts, "report_cluster_1_open.png")
                d.screenshot(shot)
                with open(shot, "rb") as f:
                    if f.read(8) != b"\x89PNG\r\n\x1a\n":
                        fail("the screenshot is not a PNG image")
            # Other clusters' blocks stay hidden.
            for other in links:
                if other == link:
                    continue
                other_id = re.search(r"ShowHide\('([^']+)'\)", d.attribute(other, "onclick")).group(1)
                if d.displayed(d.find_all("css selector", "#" + other_id)[0]):
                    fail("cluster %d: opening it also opened block %s" % (i + 1, other_id))
            d.click(link)
            if d.displayed(block[0]):
                fail("cluster %d: block still visible after a second click" % (i + 1))

        errors = d.severe_log()
        if errors:
            fail("script errors while clicking: %s" % errors)
        print("ok: %d cluster rows visible, every block shows and hides; screenshot in %s" % (clusters, artefacts))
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
