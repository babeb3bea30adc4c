"""The Python face of the recorder: names, defaults, argument conversion and
the rules of the Scope context manager."""

import os
import tempfile
import unittest

import _kovra_client as kovra
from kovra_test_support import check_line, read_records, run_child


class TempCwd(unittest.TestCase):
    """Runs each test in a fresh working directory, so a default base path
    (app name + ".log") lands there, and ends any session left running."""

    def setUp(self):
        self._old_cwd = os.getcwd()
        self._tmp = tempfile.TemporaryDirectory()
        os.chdir(self._tmp.name)

    def tearDown(self):
        kovra.shutdown()
        os.chdir(self._old_cwd)
        self._tmp.cleanup()


class NamesTest(unittest.TestCase):
    def test_registered_names(self):
        # Names with a leading underscore are hooks for the recorder's own tests.
        public = [n for n in vars(kovra) if not n.startswith("_")]
        self.assertEqual(public, ["BackendKind", "Auto", "Nvidia", "Amd", "None", "InitOptions", "init",
                                  "system_start", "system_stop", "shutdown", "Scope"])
        self.assertEqual(len(kovra.__doc__.splitlines()), 1)
        self.assertIn("kovra", kovra.__doc__)

    def test_backend_kind_members_and_exports(self):
        for name, value in [("Auto", 0), ("Nvidia", 1), ("Amd", 2), ("None", 3)]:
            with self.subTest(name=name):
                member = getattr(kovra.BackendKind, name)
                self.assertEqual(int(member), value)
                self.assertIs(getattr(kovra, name), member)
        self.assertEqual(kovra.BackendKind.__members__["None"].value, 3)

    def test_init_options_defaults_and_attributes(self):
        options = kovra.InitOptions()
        expected = {"app_name": "kovra", "log_path": "", "sampling_auto_start": False, "system_sample_rate_ms": 0,
                    "kernel_sample_rate_ms": 0, "backend": kovra.BackendKind.Auto, "enable_kernel_details": False,
                    "enable_debug_output": False, "enable_profiling": True, "enable_stack_trace": True,
                    "max_log_files": 0}
        for name, value in expected.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(options, name), value)
        options.app_name = "changed"
        options.system_sample_rate_ms = -5
        options.backend = kovra.BackendKind.Amd
        options.enable_profiling = False
        self.assertEqual((options.app_name, options.system_sample_rate_ms, options.backend, options.enable_profiling),
                         ("changed", -5, kovra.BackendKind.Amd, False))
        self.assertEqual(kovra.InitOptions().app_name, "kovra")

    def test_init_options_reject_values_that_do_not_convert(self):
        options = kovra.InitOptions()
        for name, value in [("app_name", 5), ("system_sample_rate_ms", 2 ** 31), ("kernel_sample_rate_ms", 1.5),
                            ("system_sample_rate_ms", -2 ** 31 - 1), ("backend", 1), ("enable_profiling", "yes")]:
            with self.subTest(name=name, value=value):
                with self.assertRaises(TypeError):
                    setattr(options, name, value)
        options.system_sample_rate_ms = 2 ** 31 - 1
        self.assertEqual(options.system_sample_rate_ms, 2 ** 31 - 1)


class InitArgumentsTest(TempCwd):
    def test_bad_arguments_raise_type_error_and_start_nothing(self):
        cases = [
            ((), {}),
            ((), {"log_path": "x"}),
            ((5,), {}),
            ((None,), {}),
            (("app",), {"system_sample_rate_ms": 2 ** 31}),
            (("app",), {"kernel_sample_rate_ms": -2 ** 31 - 1}),
            (("app",), {"system_sample_rate_ms": 10.0}),
            (("app",), {"backend": 0}),
            (("app\udc80",), {}),
            (("app",), {"enable_debug_output": "yes"}),
            (("app",), {"no_such_option": True}),
            (("app", "p", False, 0, 0, kovra.BackendKind.Auto, False, True, True, True, "extra"), {}),
        ]
        for args, kwargs in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    kovra.init(*args, **kwargs)
        self.assertEqual(os.listdir("."), [])

    def test_all_arguments_by_position_and_by_keyword(self):
        backend_none = getattr(kovra.BackendKind, "None")
        self.assertTrue(kovra.init("pos", "by-position", True, 0, 0, backend_none, False, False, False, False))
        kovra.shutdown()
        self.assertTrue(kovra.init(app_name="kw", log_path="by-keyword", sampling_auto_start=True,
                                   system_sample_rate_ms=2 ** 31 - 1, kernel_sample_rate_ms=-2 ** 31,
                                   backend=kovra.Amd, enable_kernel_details=True, enable_debug_output=False,
                                   enable_profiling=False, enable_stack_trace=False))
        kovra.shutdown()
        for base, app, rate in [("by-position", "pos", 0), ("by-keyword", "kw", 2 ** 31 - 1)]:
            init_line, init = read_records(base, "system")[0]
            check_line(self, init_line)
            self.assertEqual((init["app"], init["log_path"], init["system_rate_ms"]), (app, base, rate))
            self.assertEqual(init["cuda_static_devices"], [])  # backend None or Amd
            self.assertEqual(read_records(base, "system")[1][1]["name"], "sampling_start")

    def test_only_an_app_name_derives_the_base_path(self):
        self.assertIs(kovra.init("train"), True)
        kovra.shutdown()
        self.assertEqual(sorted(os.listdir(".")), ["train.log.device.0.log", "train.log.scope.0.log",
                                                    "train.log.system.0.log"])
        self.assertTrue(kovra.init(""))
        kovra.shutdown()
        self.assertEqual(read_records("kovra.log", "device")[0][1]["app"], "kovra")

    def test_system_names_default_to_system(self):
        kovra.init("app", log_path="run")
        self.assertIsNone(kovra.system_start())
        self.assertIsNone(kovra.system_stop())
        self.assertIsNone(kovra.shutdown())
        records = [r for _, r in read_records("run", "system")]
        self.assertEqual([(r["type"], r.get("name")) for r in records],
                         [("init", None), ("system_start", "system"), ("system_stop", "system"),
                          ("session_summary", None), ("shutdown", None)])


class ScopeTest(TempCwd):
    def setUp(self):
        super().setUp()
        kovra.init("app", log_path="run")

    def scope_records(self):
        kovra.shutdown()
        return [(r["type"], r["name"], r["user_scope"], r["scope_depth"])
                for _, r in read_records("run", "scope") if r["type"].startswith("scope_")]

    def test_with_binds_the_scope_itself_and_exceptions_pass_through(self):
        scope = kovra.Scope("work", "tag")
        with self.assertRaises(KeyError) as caught:
            with scope as bound:
                self.assertIs(bound, scope)
                raise KeyError("inside")
        self.assertEqual(caught.exception.args, ("inside",))
        self.assertEqual(self.scope_records(), [("scope_begin", "work", "work", 0), ("scope_end", "work", "work", 0)])

    def test_entering_twice_begins_the_second_before_ending_the_first(self):
        scope = kovra.Scope("twice")
        scope.__enter__()
        scope.__enter__()
        self.assertIsNone(scope.__exit__(None, None, None))
        self.assertIsNone(scope.__exit__(None, None, None))  # nothing held any more
        # The first ends when the second begins, and each end repeats its
        # own begin's path: the first leaves its entry, under the second's.
        self.assertEqual(self.scope_records(), [("scope_begin", "twice", "twice", 0),
                                                ("scope_begin", "twice", "twice|twice", 1),
                                                ("scope_end", "twice", "twice", 0),
                                                ("scope_end", "twice", "twice|twice", 1)])

    def test_a_scope_destroyed_while_entered_ends_then(self):
        scope = kovra.Scope("dropped", "t")
        scope.__enter__()
        with kovra.Scope("after-enter"):
            pass
        del scope
        with kovra.Scope("after-drop"):
            pass
        self.assertEqual(self.scope_records(), [("scope_begin", "dropped", "dropped", 0),
                                                ("scope_begin", "after-enter", "dropped|after-enter", 1),
                                                ("scope_end", "after-enter", "dropped|after-enter", 1),
                                                ("scope_end", "dropped", "dropped", 0),
                                                ("scope_begin", "after-drop", "after-drop", 0),
                                                ("scope_end", "after-drop", "after-drop", 0)])

    def test_scope_arguments(self):
        for args in [(), (1,), ("a", 2), ("a", "b", "c")]:
            with self.subTest(args=args):
                with self.assertRaises(TypeError):
                    kovra.Scope(*args)
        with kovra.Scope(name="kw", tag="t"):
            pass
        with self.assertRaises(TypeError):
            kovra.Scope("x").__exit__(None, None)
        kovra.Scope("x").__exit__(1, "any", object())  # three arguments of any type


class InterpreterTest(unittest.TestCase):
    def test_reimport_and_subinterpreters(self):
        with tempfile.TemporaryDirectory() as cwd:
            result = run_child("""
                import sys, importlib
                import _kovra_client as first
                del sys.modules["_kovra_client"]
                second = importlib.import_module("_kovra_client")
                assert second is not first
                assert second.InitOptions is first.InitOptions
                assert second.init("again", log_path="r") is True
                with second.Scope("s"):
                    pass
                second.shutdown()
                import _interpreters
                interp = _interpreters.create()
                error = _interpreters.run_string(interp, "import _kovra_client")
                print("subinterpreter:", error.type.__name__ if error else "imported")
                """, cwd)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.strip().decode(), "subinterpreter: ImportError")
            self.assertEqual(len(read_records(os.path.join(cwd, "r"), "scope")), 4)


if __name__ == "__main__":
    unittest.main()
