"""Everything that lists a record's members agrees with the one declaration
of them in src/logging/record_members.h: the generated tables, schemas and
Python module are up to date, and the lists still written by hand (the fast
kernel reader's patterns of the times and the launch configuration) name the
same members in the same order."""

import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "python"))

import gen_records  # noqa: E402
from kovra import fastread, record_members  # noqa: E402


def pattern_keys(pattern):
    return re.findall(rb'"([a-z_0-9]+)":', pattern.pattern)


class Generated(unittest.TestCase):
    def test_generated_files_are_up_to_date(self):
        stale = gen_records.stale(gen_records.outputs())
        self.assertEqual([os.path.relpath(p, ROOT) for p in stale], [],
                         "run scripts/gen_records.py after changing src/logging/record_members.h")

    def test_a_new_member_changes_every_generated_file(self):
        with open(gen_records.DECLARATION, encoding="utf-8") as f:
            text = f.read()
        anchor = '  X(std::uint32_t, shared_mem_executed,'
        self.assertIn(anchor, text)
        trial = text.replace(anchor, '  X(std::uint32_t, trial_member, Int, Always, "", "A trial.") \\\n' + anchor)
        with tempfile.NamedTemporaryFile("w", suffix=".h", delete=False, encoding="utf-8") as f:
            f.write(trial)
        try:
            records, objects = gen_records.read_declarations(f.name)
        finally:
            os.unlink(f.name)
        keys = [m.key for m in records["kernel_event"]]
        self.assertEqual(keys[keys.index("trial_member") + 1], "shared_mem_executed")
        with open(gen_records.RECORDS_MD, encoding="utf-8") as md:
            page = md.read()
        self.assertIn("| `trial_member` | integer, u32 |  | A trial. |",
                      gen_records.render_records_md(page, records, objects))
        schema = gen_records.record_schema("kernel_event", records["kernel_event"], objects, None)
        self.assertIn("trial_member", schema["required"])
        self.assertIn("trial_member", gen_records.render_py(records, objects))

    def test_declaration_faults_are_refused(self):
        with open(gen_records.DECLARATION, encoding="utf-8") as f:
            text = f.read()
        broken = text.replace('X(std::string, tag, Str, Always, "", ', 'X(std::string, tag, Str, Always, ', 1)
        with tempfile.NamedTemporaryFile("w", suffix=".h", delete=False, encoding="utf-8") as f:
            f.write(broken)
        try:
            with self.assertRaises(ValueError):
                gen_records.read_declarations(f.name)
        finally:
            os.unlink(f.name)


class HandWrittenLists(unittest.TestCase):
    def test_fast_kernel_reader_patterns(self):
        keys = [k.encode() for k in record_members.keys("kernel_event")]

        def run_from(first, count):
            i = keys.index(first)
            return keys[i:i + count]

        times = pattern_keys(fastread._TIMES)
        self.assertEqual(times, run_from(b"start_ns", len(times)))
        config = pattern_keys(fastread._CONFIG)
        self.assertEqual(config, run_from(b"grid", len(config)))
        # The configuration runs up to the correlation id, and the tail from
        # it to the end of the line.
        self.assertEqual(keys[keys.index(config[-1]) + 1], b"corr_id")
        for marker in (fastread._START, fastread._GRID, fastread._CORR):
            self.assertIn(re.match(rb',"([a-z_]+)":', marker)[1], keys)


if __name__ == "__main__":
    unittest.main()
