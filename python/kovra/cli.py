"""Command line: `kovra report`, `kovra export` and `kovra merge`."""

from __future__ import annotations

import argparse
import os
import sys

# The commands' modules are imported where they are used: each run needs
# one or two of them, and start-up is a fair part of a short run.
from .logfiles import OUTPUT_ERRORS, LogSet, NoLogsError, Problems

EXIT_USAGE = 2
HTML_SLICES_COMFORT = 1_000_000


class _Help(argparse.HelpFormatter):
    """argparse's help layout, with the terminal's width found as shutil
    finds it: argparse makes a formatter for every argument added, and its
    own imports shutil (and with it the compression modules) on every run,
    a few milliseconds of start-up for a help text hardly ever shown."""

    def __init__(self, prog: str, **kwargs) -> None:
        if kwargs.get("width") is None:
            kwargs["width"] = _columns() - 2
        super().__init__(prog, **kwargs)


def _columns() -> int:
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="kovra", description="Read the logs of a kovra recording.", formatter_class=_Help)
    sub = p.add_subparsers(dest="command", required=True)

    r = sub.add_parser("report", formatter_class=_Help, help="summary tables of a recording",
                       description="Summary tables of a recording: sessions, GPU time per kernel and per scope, "
                                   "copies and sets, launch configurations, source lines by PC samples and by "
                                   "executed instructions.")
    r.add_argument("path", nargs="+",
                   help="base path of the recording, one of its files, or a folder holding one recording; "
                        "several of them, or a folder of several, give the report over ranks")
    r.add_argument("--json", action="store_true", help="print the report as JSON")
    r.add_argument("--session", metavar="ID", help="only the session whose id starts with ID")
    r.add_argument("--top", type=int, default=20, metavar="N",
                   help="rows of the longer tables (default 20; 0 = all)")
    r.add_argument("--by-stack", action="store_true",
                   help="launch sites by whole stack instead of by innermost frame of the program")

    e = sub.add_parser("export", formatter_class=_Help, help="a trace for a timeline viewer",
                       description="Export the recording as Chrome Trace Event JSON (for Perfetto's UI or "
                                   "chrome://tracing) or as one self-contained HTML timeline page.")
    e.add_argument("path", help="base path of the recording, one of its files, or a folder holding one recording")
    e.add_argument("--format", choices=("chrome", "html"), default="chrome")
    e.add_argument("-o", "--output", metavar="FILE",
                   help="output file (default: <base>.trace.json or <base>.timeline.html; - for stdout)")
    e.add_argument("--session", metavar="ID", help="only the session whose id starts with ID")

    m = sub.add_parser("merge", formatter_class=_Help, help="the ranks of a distributed job as one trace",
                       description="Merge the recordings of several ranks into one Chrome Trace Event JSON "
                                   "file: a process per rank and host, all times on one clock (aligned through "
                                   "each rank's run_info clock readings).")
    m.add_argument("path", nargs="+", help="folders holding the ranks' files, base paths, or single files")
    m.add_argument("-o", "--output", metavar="FILE", required=True, help="the trace file to write")
    m.add_argument("--ranks", metavar="LIST",
                   help="only these ranks, as a list of ranks and ranges (0-7,31): a trace of hundreds of ranks "
                        "is more than a viewer can open")
    return p


def _print_problems(problems: Problems) -> None:
    if problems:
        print("kovra: some input was skipped or looks damaged; read on:", file=sys.stderr)
        for line in problems.lines():
            print(line, file=sys.stderr)


def main(argv=None) -> int:
    args = _parser().parse_args(argv)
    problems = Problems()
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors=OUTPUT_ERRORS)
    try:
        if args.command == "merge":
            from . import merge, ranks
            chosen = ranks.load(args.path, problems)
            if args.ranks is not None:
                chosen = ranks.select(chosen, args.ranks)
            n = merge.write_file(chosen, args.output, problems)
            _print_problems(problems)
            print(f"kovra: wrote {args.output} ({n} events)", file=sys.stderr)
            return 0
        if args.command == "report":
            from . import model, ranks
            if len(bases := ranks.find_bases(args.path)) > 1:
                if args.session:
                    raise LookupError("--session reads one recording; name one rank's files")
                data = ranks.build(ranks.load(bases, problems), problems)
                _print_problems(problems)
                sys.stdout.write(model.to_json(data) + "\n" if args.json else ranks.render_text(data))
                return 0
            data = model.build(LogSet.find(args.path[0]), problems, session=args.session, top=args.top)
            _print_problems(problems)
            from . import report  # the text of one recording's report: the report over ranks has its own
            text = model.to_json(data) + "\n" if args.json else report.render_text(data, by_stack=args.by_stack)
            sys.stdout.write(text)
            return 0
        logs = LogSet.find(args.path)
        from . import timeline
        tl = timeline.build(logs, problems, session=args.session)
        _print_problems(problems)
        if args.format == "html" and tl.slice_count > HTML_SLICES_COMFORT:
            print(f"kovra: the page holds {tl.slice_count} slices; browsers get slow past about "
                  f"{HTML_SLICES_COMFORT}: --session narrows it, the Chrome export scales further", file=sys.stderr)
        default = logs.base + (".trace.json" if args.format == "chrome" else ".timeline.html")
        target = args.output or default
        if target == "-":
            _export(args.format, tl, logs, problems, args.session, sys.stdout)
        else:
            tmp = target + ".part"
            with open(tmp, "w", encoding="utf-8", errors=OUTPUT_ERRORS) as out:
                _export(args.format, tl, logs, problems, args.session, out)
            os.replace(tmp, target)
            print(f"kovra: wrote {target}", file=sys.stderr)
        return 0
    except NoLogsError as e:
        print(f"kovra: {e}", file=sys.stderr)
        return EXIT_USAGE
    except LookupError as e:
        print(f"kovra: {e}", file=sys.stderr)
        return EXIT_USAGE
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader (head, less) went away: not an error of ours.
        sys.stderr.close()
        return 0
    except OSError as e:
        print(f"kovra: {e}", file=sys.stderr)
        return 1
    except Exception as e:
        # Damaged input is counted record by record and never gets here; this
        # is a fault of the tool. One line unless asked for the traceback.
        print(f"kovra: internal error: {type(e).__name__}: {e}"
              + ("" if os.environ.get("KOVRA_DEBUG") else " (KOVRA_DEBUG=1 shows where)"), file=sys.stderr)
        if os.environ.get("KOVRA_DEBUG"):
            import traceback
            traceback.print_exc()
        return 1


def _export(fmt: str, tl, logs: LogSet, problems: Problems, session, out) -> None:
    from . import chrome, html, model
    if fmt == "chrome":
        chrome.write(tl, out, logs.base)
    else:
        # The page carries the report's tables as well; they come from a
        # second streaming pass, which costs less than keeping records.
        tables = model.build(logs, Problems(), session=session, top=50)
        html.write(tl, tables, out)
