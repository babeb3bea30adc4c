"""What the report and the HTML page say, on a small recording made to
confuse: two kernels whose names share their first 70 characters, PC
samples of code without line information, records that each count many
samples, stall reasons under their long metric names, and one kernel
without launch details."""

import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from kovra import formatting

from logmaker import Recording

SID = "7c0ffee0-1111-4222-8333-944445555666"
PREFIX = "void at::native::vectorized_elementwise_kernel<4, at::native::BinaryFunctor<float, "
K_ADD = PREFIX + "float, float, at::native::AddFunctor<float>>>(int, BinaryFunctor)"
K_MUL = PREFIX + "float, float, at::native::MulFunctor<float>>>(int, BinaryFunctor)"
STALL = "smsp__pcsamp_warps_issue_stalled_"
WAIT, SCOREBOARD = STALL + "wait", STALL + "long_scoreboard_not_issued"
# (file, line, samples in the record, reason): 3 PC sample records counting 9 + 4 + 3 = 16 samples.
PC_RECORDS = [("", 0, 9, SCOREBOARD), ("", 0, 4, WAIT), ("ops.cu", 12, 3, WAIT)]


def make(base):
    rec = Recording(base, SID)
    rec.init()
    rec.scope("scope_begin", "train", 100, "train", 0)
    rec.kernel(K_ADD, 7, 1_000, 11_000, (500, 900), 1, scope="train")
    rec.kernel(K_MUL, 7, 12_000, 14_000, (11_100, 11_500), 2, scope="train")
    for i, (file, line, count, reason) in enumerate(PC_RECORDS):
        rec.pc_sample(20_000 + i, 1, count, reason, file, line, K_ADD)
    rec.sass_sample(21_000, 1, 640, 0x10, "", 0, K_ADD)
    rec.scope("scope_end", "train", 30_000, "train", 0)
    rec.shutdown(40_000)
    rec.close()
    # One kernel line without launch details: the recorder leaves has_details false.
    with open(base + ".device.0.log", encoding="utf-8") as f:
        lines = f.readlines()
    lines.insert(2, lines[1].replace('"has_details":true', '"has_details":false').replace('"corr_id":1', '"corr_id":3'))
    with open(base + ".device.0.log", "w", encoding="utf-8") as f:
        f.writelines(lines)


def kovra(*args):
    r = subprocess.run([sys.executable, "-m", "kovra", *args], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"kovra {' '.join(args)} failed: {r.stderr}")
    return r.stdout


class Wording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.base = os.path.join(cls.tmp, "confusing")
        make(cls.base)
        cls.text = kovra("report", cls.base)
        cls.json = json.loads(kovra("report", "--json", cls.base))["sessions"][0]
        page = os.path.join(cls.tmp, "page.html")
        kovra("export", "--format", "html", "-o", page, cls.base)
        with open(page, encoding="utf-8") as f:
            cls.page = f.read()
        cls.report_html = cls.page[cls.page.index('<section id="report">'):cls.page.index("</section>")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def table(self, title):
        """The rows of a text table whose title starts with `title`."""
        lines = self.text.split("\n")
        start = next(i for i, line in enumerate(lines) if line.startswith(title))
        rows = []
        for line in lines[start + 3:]:
            if not line.startswith("  ") or not line.strip() or line.endswith("without launch details)"):
                break
            rows.append(line)
        return rows

    def test_kernels_sharing_a_long_prefix_print_apart(self):
        for title in ("GPU time per kernel", "Launch configurations"):
            names = [re.split(r"\s{2,}", row.strip())[0] for row in self.table(title)]
            self.assertEqual(len(names), 2, (title, names))
            self.assertNotEqual(names[0], names[1], title)
            for name in names:
                # Cut in the middle: the start and the end of a real name are kept.
                head, dots, tail = name.partition(formatting.ELLIPSIS)
                self.assertTrue(dots, name)
                self.assertTrue(any(k.startswith(head) and k.endswith(tail) for k in (K_ADD, K_MUL)), name)
        # The page shows them whole.
        self.assertIn(html.escape(K_ADD), self.report_html)
        self.assertIn(html.escape(K_MUL), self.report_html)

    def test_counts_say_what_they_count(self):
        s = self.json
        self.assertEqual((s["pc_samples"], s["pc_sample_records"], s["sass_records"]), (16, 3, 1))
        self.assertIn("4 profile_sample records: 3 PC sample records counting 16 samples, 1 instruction record",
                      self.text)
        self.assertIn("PC samples per stall reason (16 samples in 3 records)", self.text)
        self.assertNotIn("profile samples", self.text)
        self.assertIn("PC samples per stall reason (16 samples in 3 records)", html.unescape(self.report_html))

    def test_samples_without_a_line_are_labelled(self):
        rows = self.table("Top source lines by PC samples")
        self.assertTrue(rows[0].strip().startswith("(no source line)"), rows)
        self.assertTrue(any(r.strip().startswith("ops.cu:12") for r in rows), rows)
        self.assertTrue(self.table("Top source lines by executed instructions")[0].strip()
                        .startswith("(no source line)"))
        for text in (self.text, html.unescape(re.sub(r"<[^>]+>", " ", self.report_html))):
            self.assertNotIn("(unknown)", text)
            self.assertNotRegex(text, r"(^|\s):0\b")
        self.assertIn(">(no source line)</td>", self.report_html)

    def test_stall_reasons_short_with_full_names_kept(self):
        # Terminal and page show the short label; the page has the full name on hover; --json keeps it.
        self.assertIn("long scoreboard (not issued)", self.text)
        self.assertNotIn(STALL, self.text)
        hover = re.findall(r'<span class="reason" title="([^"]*)">([^<]*)</span>', self.report_html)
        self.assertIn((SCOREBOARD, "long scoreboard (not issued)"), hover)
        self.assertIn((WAIT, "wait 4"), hover)
        visible = html.unescape(re.sub(r"<[^>]+>", " ", self.report_html))
        self.assertNotIn(STALL, visible)
        self.assertEqual([(x["reason"], x["label"]) for x in self.json["stall_reasons"]],
                         [(SCOREBOARD, "long scoreboard (not issued)"), (WAIT, "wait")])
        self.assertEqual(set(self.json["pc_lines"][0]["stall_reasons"]), {WAIT, SCOREBOARD})

    def test_plurals(self):
        self.assertIn("(1 kernel was recorded without launch details)", self.text)
        self.assertIn("records: 3 kernels, 0 copies, 0 sets, 1 scope, 0 system periods", self.text)
        self.assertNotRegex(self.text, r"\b1 (kernels|copies|sets|scopes|samples|records)\b")


class Clipping(unittest.TestCase):
    def test_distinct_texts_never_print_the_same(self):
        cases = [
            # names that differ only in their middle, their end, or by length
            [PREFIX + "A" + "x" * 40, PREFIX + "B" + "x" * 40],
            [PREFIX + "tail1", PREFIX + "tail2", PREFIX + "tail1"],
            ["k" * 100, "k" * 101, "k" * 59],
            # a cut that would read exactly like another text shown whole
            ["short", "x" * 29 + formatting.ELLIPSIS + "y" * 28, "x" * 29 + "Q" * 10 + "y" * 28],
        ]
        for texts in cases:
            with self.subTest(texts=texts):
                shown = formatting.clip_all(texts, 60)
                self.assertEqual(len(set(shown.values())), len(set(texts)), shown)
                for t in texts:
                    if len(t) <= 60:
                        self.assertEqual(shown[t], t)
                    elif shown[t] != t:  # whole when only the whole text tells it apart
                        head, dots, tail = shown[t].partition(formatting.ELLIPSIS)
                        self.assertTrue(dots and t.startswith(head) and t.endswith(tail), shown[t])

    def test_cut_keeps_both_ends_within_the_limit(self):
        name = "a" * 50 + "MIDDLE" + "z" * 50
        cut = formatting.clip(name, 40)
        self.assertEqual(len(cut), 40)
        self.assertTrue(cut.startswith("a") and cut.endswith("z") and formatting.ELLIPSIS in cut)


if __name__ == "__main__":
    unittest.main()
