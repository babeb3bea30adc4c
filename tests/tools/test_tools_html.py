"""`kovra export --format html` in a real headless Chromium: the page loads
without errors, shows the tracks of the fixture, and zoom changes what is
drawn."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from browser import Browser, find_chromium

HERE = os.path.dirname(os.path.abspath(__file__))
BASIC = os.path.join(HERE, "fixtures", "basic")
LOSSY = os.path.join(HERE, "fixtures", "lossy")  # basic with losses: see test_tools_losses.py
CHROMIUM = find_chromium()

# Slices in the fixture's timeline: 8 device records, 7 API calls, 2 scopes, 2 periods.
SLICES = 19

# Alpha of the pixel at time t (ns from the origin) in the middle of the row
# whose label is `label`, as drawn now.
PIXEL_AT = """(function (label, t) {
  const rows = [...document.querySelectorAll('#tracks .row')];
  const row = rows.find((r) => r.querySelector('.label').textContent === label);
  const c = row.querySelector('canvas');
  const [v0, v1] = kovraTimeline.view();
  const x = Math.floor((t - v0) / (v1 - v0) * c.width);
  if (x < 0 || x >= c.width) return -1;
  return c.getContext('2d').getImageData(x, Math.floor(c.height / 2), 1, 1).data[3];
})(%r, %d)"""


@unittest.skipIf(CHROMIUM is None, "chromium is not installed (Debian package chromium; scripts/test installs it)")
class HtmlTimeline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        page = os.path.join(cls.tmp, "basic.html")
        r = subprocess.run([sys.executable, "-m", "kovra", "export", "--format", "html", "-o", page, BASIC],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError(r.stderr)
        cls.browser = Browser(CHROMIUM)
        cls.browser.open("file://" + page)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        shutil.rmtree(cls.tmp)

    def js(self, expression):
        return self.browser.evaluate(expression)

    def test_loads_without_errors(self):
        self.assertEqual(self.js("typeof kovraTimeline"), "object")
        self.assertEqual(self.browser.errors(), [])

    def test_no_loss_banner_when_nothing_was_lost(self):
        self.assertIsNone(self.js("document.getElementById('lost')"))
        self.assertNotIn("lost", self.js("document.body.innerText"))

    def test_shows_the_tracks(self):
        labels = self.js("[...document.querySelectorAll('#tracks .label')].map((e) => e.textContent)")
        for name in ("CUDA API", "scopes: train", "system periods", "stream 7", "stream 8", "stream 8 #2",
                     "CPU %", "RAM used MiB"):
            self.assertIn(name, labels)
        groups = self.js("[...document.querySelectorAll('#tracks .group')].map((e) => e.textContent)")
        self.assertEqual(groups, ["trainer [4a1b2c3d] host", "GPU 0 Kovra Sim GPU [4a1b2c3d]"])
        # The report's tables are on the page too.
        tables = self.js("[...document.querySelectorAll('#report h3')].map((e) => e.textContent)")
        self.assertIn("GPU time per kernel", tables)
        self.assertIn("gemm", self.js("document.querySelector('#report').textContent"))

    def test_zoom_changes_what_is_visible(self):
        span = self.js("kovraTimeline.span()")
        self.assertEqual(span, 200_000)
        self.js("kovraTimeline.setView(0, kovraTimeline.span())")
        self.assertEqual(self.js("kovraTimeline.visible()") - self.counter_points(), SLICES)
        # At full view the first gemm (1000..11000 on stream 7) is drawn.
        self.assertGreater(self.js(PIXEL_AT % ("stream 7", 6000)), 0)

        # Zoom into 40..60 us: only the third gemm on stream 7, the copy on
        # stream 8, and the enclosing scopes, periods... remain.
        self.js("kovraTimeline.setView(40000, 60000)")
        self.assertEqual(self.js("kovraTimeline.view()"), [40000, 60000])
        visible = self.js("kovraTimeline.visible()")
        self.assertLess(visible, SLICES)
        self.assertEqual(visible - self.counter_points_in(40000, 60000), 6)
        self.assertEqual(self.js(PIXEL_AT % ("stream 7", 6000)), -1)  # scrolled out
        self.assertGreater(self.js(PIXEL_AT % ("stream 7", 50000)), 0)

        # Zooming in around the centre narrows the view by the factor.
        self.js("kovraTimeline.zoom(4)")
        a, b = self.js("kovraTimeline.view()")
        self.assertAlmostEqual(a, 47500)
        self.assertAlmostEqual(b, 52500)
        # A gap between kernels on stream 7 (63000..64000) is empty when zoomed in.
        self.js("kovraTimeline.setView(63100, 63900)")
        self.assertEqual(self.js(PIXEL_AT % ("stream 7", 63500)), 0)
        self.assertEqual(self.browser.errors(), [])

    def test_buttons_and_keys_zoom(self):
        self.js("kovraTimeline.setView(0, kovraTimeline.span())")
        self.js("document.getElementById('zin').click()")
        self.js("new Promise((r) => requestAnimationFrame(() => r()))")
        a, b = self.js("kovraTimeline.view()")
        self.assertAlmostEqual(b - a, 100_000)
        self.js("window.dispatchEvent(new KeyboardEvent('keydown', {key: 's'}))")
        a, b = self.js("kovraTimeline.view()")
        self.assertAlmostEqual(b - a, 150_000)
        self.js("document.getElementById('reset').click()")
        self.assertEqual(self.js("kovraTimeline.view()"), [0, 200_000])

    def test_click_outlines_a_call_and_its_gpu_work(self):
        self.js("kovraTimeline.setView(0, kovraTimeline.span())")
        # A real mouse click on the first gemm (1000..11000 ns on stream 7).
        x, y = self.js("""(function () {
          const row = [...document.querySelectorAll('#tracks .row')]
            .find((r) => r.querySelector('.label').textContent === 'stream 7');
          const rect = row.querySelector('canvas').getBoundingClientRect();
          const [v0, v1] = kovraTimeline.view();
          return [rect.left + (6000 - v0) / (v1 - v0) * rect.width, rect.top + rect.height / 2]; })()""")
        for kind in ("mousePressed", "mouseReleased"):
            self.browser.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                                           "clickCount": 1})
        self.js("new Promise((r) => requestAnimationFrame(() => r()))")
        self.assertEqual(self.js("kovraTimeline.marked()"), 2)  # "launch gemm" on CUDA API, gemm on stream 7
        self.js("kovraTimeline.select(6)")
        self.assertEqual(self.js("kovraTimeline.marked()"), 2)  # the HtoD copy and its call
        self.js("kovraTimeline.select(null)")
        self.assertEqual(self.js("kovraTimeline.marked()"), 0)
        self.assertEqual(self.browser.errors(), [])

    def test_counter_tracks_have_a_scale(self):
        # Load is drawn against 0..100 %, memory against a round number above its largest sample; the
        # scale is on the label's hover and drawn at the track's right edge.
        self.js("kovraTimeline.setView(0, kovraTimeline.span())")
        scales = {name: (top, unit) for name, top, unit in self.js("kovraTimeline.scales()")}
        self.assertEqual(scales["CPU %"], (100, "%"))
        ram_top, unit = scales["RAM used MiB"]
        ram_max = self.js("""(function () { const d = JSON.parse(document.getElementById('kovra-data').textContent);
          const lane = d.lanes.findIndex((l) => l.name === 'RAM used MiB');
          return Math.max(...d.items.filter((it) => it.length === 3 && it[0] === lane).map((it) => it[2])); })()""")
        self.assertEqual(unit, "MiB")
        self.assertTrue(ram_max <= ram_top < 2.5 * ram_max, (ram_max, ram_top))
        titles = self.js("[...document.querySelectorAll('#tracks .label')].map((e) => e.title)")
        self.assertIn("CPU %, scale 0\u2013100 %", titles)
        # Text at the top right of the CPU track (the maximum) and none in the middle of its right half.
        ink = """(function () {
          const row = [...document.querySelectorAll('#tracks .row')]
            .find((r) => r.querySelector('.label').textContent === 'CPU %');
          const c = row.querySelector('canvas'), g = c.getContext('2d');
          const dark = (x, y, w, h) => {
            const d = g.getImageData(x, y, w, h).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 128 && d[i] < 120) n++;
            return n;
          };
          return [dark(c.width - 30, 2, 28, 10), dark(c.width / 2, 2, 28, 10)]; })()"""
        top_right, middle = self.js(ink)
        self.assertGreater(top_right, 0)
        self.assertEqual(middle, 0)

    def counter_points(self):
        return self.counter_points_in(0, 200_000)

    def counter_points_in(self, a, b):
        # Counter tracks count their samples inside the view; in the page's
        # data a counter sample is [lane, ts, value].
        return self.js(f"""JSON.parse(document.getElementById('kovra-data').textContent).items
          .filter((it) => it.length === 3 && it[1] >= {a} && it[1] <= {b}).length""")



@unittest.skipIf(CHROMIUM is None, "chromium is not installed (Debian package chromium; scripts/test installs it)")
class LossBanner(unittest.TestCase):
    """A recording that lost records says so above the timeline, where the
    page opens, and draws the same tracks as without the losses."""

    def test_banner_is_visible_at_the_top(self):
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "lossy.html")
            r = subprocess.run([sys.executable, "-m", "kovra", "export", "--format", "html", "-o", page, LOSSY],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            browser = Browser(CHROMIUM)
            try:
                browser.open("file://" + page)
                self.assertEqual(browser.errors(), [])
                box = browser.evaluate("""(function () {
                  const el = document.getElementById('lost');
                  const r = el.getBoundingClientRect();
                  const view = document.getElementById('view').getBoundingClientRect();
                  const style = getComputedStyle(el);
                  return {top: r.top, bottom: r.bottom, width: r.width, viewTop: view.top,
                          shown: style.display !== 'none' && style.visibility === 'visible' && style.opacity === '1',
                          text: el.innerText};
                })()""")
                self.assertTrue(box["shown"])
                self.assertGreater(box["width"], 600)
                self.assertGreaterEqual(box["top"], 0)
                self.assertLessEqual(box["bottom"], box["viewTop"])  # above the tracks, inside the first screen
                self.assertIn("Records were lost", box["text"])
                # The summary's totals, by source.
                for part in ("ring 10 (55.6% of kernels, copies and sets)", "cupti 2",
                             "pc_sampling 4 (25.0% of PC samples)", "stack 1", "write 2 (6.1% of lines)"):
                    self.assertIn(part, box["text"])
                browser.evaluate("kovraTimeline.setView(0, kovraTimeline.span())")
                counters = browser.evaluate("JSON.parse(document.getElementById('kovra-data').textContent)"
                                            ".items.filter((it) => it.length === 3).length")
                self.assertEqual(browser.evaluate("kovraTimeline.visible()") - counters, SLICES)
            finally:
                browser.close()


if __name__ == "__main__":
    unittest.main()
