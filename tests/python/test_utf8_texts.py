"""Names that are not plain ASCII end to end: every record line stays valid
UTF-8 and valid JSON when kernel, scope, tag, app, function and file names
hold ill-formed UTF-8 (written as U+FFFD) or long texts whose fixed-size
fields cut them (kept whole up to the last character that fits)."""

import os
import tempfile
import unittest

import _kovra_client as kovra
import kovra_sim as sim
from kovra_test_support import CHANNELS, as_written, check_line, read_lines

NAME_FIELD = 127     # bytes a kernel name keeps
SCOPE_FIELD = 255    # bytes a kernel's user_scope keeps
SAMPLE_FIELD = 255   # bytes a profile sample's function and file names keep

ROCKET = "\U0001F680".encode()  # 4 bytes
SUN = "日".encode()              # 3 bytes
E_ACUTE = "é".encode()           # 2 bytes

# Ill-formed UTF-8 of every kind the writer replaces.
BAD_PIECES = {
    "stray continuation": b"\x80\xbf",
    "never a byte": b"\xc0\xc1\xf5\xff",
    "overlong": b"\xe0\x80\xaf",
    "surrogate": b"\xed\xa0\x80",
    "above U+10FFFF": b"\xf4\x90\x80\x80",
    "truncated": b"\xf0\x9f\x9a",
}


def keep_whole(raw, limit):
    """The longest prefix of UTF-8 `raw` within `limit` bytes that does not
    end inside a character."""
    if len(raw) <= limit:
        return raw
    cut = limit
    while cut > 0 and raw[cut] & 0xC0 == 0x80:
        cut -= 1
    return raw[:cut]


def straddling(limit, character, offset, tail=b"tail"):
    """ASCII filler with `character` starting `offset` bytes before `limit`."""
    return b"k" * (limit - offset) + character + tail


class Utf8TextTest(unittest.TestCase):
    def setUp(self):
        sim.reset(seed=3)
        self._tmp = tempfile.TemporaryDirectory()
        self.base = os.path.join(self._tmp.name, "run")

    def tearDown(self):
        kovra.shutdown()
        sim.reset()
        self._tmp.cleanup()

    def all_records(self):
        """Every line of every channel, each strictly UTF-8 and JSON (parse_line
        decodes strictly) and formatted to the byte; grouped by type."""
        by_type = {}
        for channel in CHANNELS:
            for line in read_lines(f"{self.base}.{channel}.0.log"):
                line.decode("utf-8", "strict")
                record = check_line(self, line)
                by_type.setdefault(record["type"], []).append(record)
        return by_type

    def test_kernel_names_and_scope_paths_are_cut_between_characters(self):
        names = []
        for character in (ROCKET, SUN, E_ACUTE):
            for offset in range(1, len(character) + 1):
                names.append(straddling(NAME_FIELD, character, offset))
        # Scopes whose path leaves the kernel name to be cut at the end of the
        # user_scope field, with a 4-byte character across its last byte.
        outer = "外側".encode() * 20            # 120 bytes
        inner = b"i" * 126                    # the path so far: 247 bytes, then "|"
        self.assertTrue(kovra.init("trainer", log_path=self.base, enable_profiling=False))
        with kovra.Scope(outer):
            for name in names:
                self.assertEqual(sim.launch_kernel(name, duration_ns=10_000), 0)
            with kovra.Scope(inner):
                for offset in range(1, 5):
                    self.assertEqual(sim.launch_kernel(b"n" * (7 - offset) + ROCKET + b"z", duration_ns=10_000), 0)
        # A path cut inside its own last character: nothing may follow it, or
        # the cut path would read as a scope with a kernel name after it.
        long_scope = b"s" * 252 + ROCKET
        with kovra.Scope(long_scope):
            self.assertEqual(sim.launch_kernel("k", duration_ns=10_000), 0)
        kovra.shutdown()

        # In launch order: several names are cut to the same text.
        kernels = sorted(self.all_records()["kernel_event"], key=lambda k: k["corr_id"])
        self.assertEqual(len(kernels), len(names) + 5)
        self.assertEqual(kernels.pop()["user_scope"].encode(), b"s" * 252)
        for kernel, name in zip(kernels, names):
            self.assertEqual(kernel["name"].encode(), keep_whole(name, NAME_FIELD))
            self.assertLess(len(kernel["name"].encode()), len(name))
            # The name is cut as the name field cuts it; the path has room.
            self.assertEqual(kernel["user_scope"].encode(), outer + b"|" + keep_whole(name, NAME_FIELD))
        for kernel, offset in zip(kernels[len(names):], range(1, 5)):
            name = b"n" * (7 - offset) + ROCKET + b"z"
            self.assertEqual(kernel["name"].encode(), name)
            path = outer + b"|" + inner + b"|" + name
            self.assertGreater(len(path), SCOPE_FIELD)
            self.assertEqual(kernel["user_scope"].encode(), keep_whole(path, SCOPE_FIELD))

    def test_ill_formed_names_come_out_as_replacement_characters(self):
        app = b"app\xff"
        self.assertTrue(kovra.init(app, log_path=self.base, enable_profiling=False))
        launched = []
        for what, piece in BAD_PIECES.items():
            with self.subTest(what):
                scope = b"scope " + piece + "✓".encode()
                tag = piece + b"\"tag\"\n" + piece
                kernel = b"kernel_" + piece + ROCKET
                with kovra.Scope(scope, tag):
                    self.assertEqual(sim.launch_kernel(kernel, duration_ns=10_000), 0)
                launched.append((scope, tag, kernel))
        kovra.system_start(b"sys" + BAD_PIECES["surrogate"])
        kovra.system_stop(b"sys" + BAD_PIECES["surrogate"])
        kovra.shutdown()

        by_type = self.all_records()
        for records in by_type.values():
            for record in records:
                self.assertEqual(record["app"], as_written(app))
        self.assertEqual(as_written(app), "app\ufffd")
        kernels = sorted(by_type["kernel_event"], key=lambda k: k["corr_id"])
        begins = by_type["scope_begin"]
        self.assertEqual((len(kernels), len(begins)), (len(BAD_PIECES), len(BAD_PIECES)))
        for (scope, tag, kernel), k, begin in zip(launched, kernels, begins):
            self.assertEqual(k["name"], as_written(kernel))
            self.assertIn("\ufffd", k["name"])
            self.assertEqual(k["user_scope"], as_written(scope + b"|" + kernel))
            self.assertEqual((begin["name"], begin["tag"], begin["user_scope"]),
                             (as_written(scope), as_written(tag), as_written(scope)))
        self.assertEqual([r["name"] for r in by_type["system_start"]], [as_written(b"sys\xed\xa0\x80")])

    def test_profile_sample_names_are_cut_between_characters(self):
        # A function name with a 4-byte character across the field's last
        # byte, and a short one whose source file name is cut the same way.
        long_function = straddling(SAMPLE_FIELD, ROCKET, 2)
        long_file = straddling(SAMPLE_FIELD, SUN, 1, tail=b".cu")
        functions = [
            {"name": long_function, "instructions": 8, "source_file": "a.cu", "source_dir": "/src", "first_line": 1},
            {"name": "short_fn", "instructions": 8, "source_file": long_file, "source_dir": "/src",
             "first_line": 1},
        ]
        self.assertTrue(kovra.init("trainer", log_path=self.base, enable_profiling=True))
        sim.load_module(functions=functions)
        with kovra.Scope("train"):
            for f in functions:
                self.assertEqual(sim.launch_kernel(f["name"], grid=(8,), block=(256,), duration_ns=1_000_000), 0)
        kovra.shutdown()

        samples = self.all_records()["profile_sample"]
        names = {s["function_name"].encode() for s in samples}
        self.assertEqual(names, {keep_whole(long_function, SAMPLE_FIELD), b"short_fn"})
        files = {s["source_file"].encode() for s in samples if s["function_name"] == "short_fn"}
        self.assertEqual(files, {keep_whole(long_file, SAMPLE_FIELD)})


if __name__ == "__main__":
    unittest.main()
