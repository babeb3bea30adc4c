"""Launches from known Python call paths, for the Python stack tests.

Run as `python -m stack_chain BASE READER`: records one session on BASE with
`python_stacks` on and the given frame reader. The tests read each launch's
line numbers off the "# @name" markers below, so the markers must stay on the
lines that make the calls.
"""

import gc
import sys
import threading

import _kovra_client as kovra
import kovra_sim as sim
import kovra_stack_test_ext as ext


def launch(kernel, holding_lock=True):
    if holding_lock:
        ext.launch_holding_lock(kernel)  # @launch
    else:
        sim.launch_kernel(kernel, duration_ns=1000)  # @launch_sim


def middle(kernel, holding_lock=True):
    launch(kernel, holding_lock)  # @middle


def outer(kernel, holding_lock=True):
    middle(kernel, holding_lock)  # @outer


def worker():
    launch("from_thread")  # @worker


def generator():
    launch("from_generator")  # @generator
    yield 1


def two_lines():
    launch("first_line")  # @first_line
    launch("second_line")  # @second_line


class Model:
    def __init__(self):
        launch("from_init")  # @init


def callback():
    launch("mixed")  # @callback


def dynamic_launches(count):
    """Functions compiled one at a time and dropped after their launch: a new
    code object may take the address of one that died, and must not inherit
    its stack."""
    for i in range(count):
        source = "\n" * i + "def f():\n    launch('dynamic')\n"
        scope = {"launch": launch}
        exec(compile(source, f"/gen/dyn/file{i}.py", "exec"), scope)
        scope["f"]()
        del scope
        gc.collect()


def main(base, reader):
    kovra._python_frame_reader(reader)
    sim.reset(seed=1)
    kovra.init("stacks", log_path=base, enable_profiling=False, python_stacks=True)
    outer("chain")  # @main_chain
    outer("chain_released", holding_lock=False)  # @main_chain_released
    sim.memcpy(kind="HtoD", bytes=4096)  # @memcpy
    sim.memset(bytes=4096)  # @memset
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    (lambda: launch("from_lambda"))()  # @lambda
    for _ in generator():  # @main_generator
        pass
    two_lines()  # @main_two_lines
    for _ in range(10):
        Model()  # @main_init
    ext.call_from_native(callback)  # @main_mixed
    ext.launch_from_native_thread("native_thread")
    dynamic_launches(30)  # @dynamic
    built = kovra._python_stacks_built()
    for _ in range(2000):
        launch("long_run")  # @long_run
    built_after = kovra._python_stacks_built()
    kovra.shutdown()
    print(built_after - built)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])  # @module
