#!/usr/bin/env python3
"""Times whole commands, interleaved, and prints their figures.

Usage: harness.py --runs N --warmup W --label NAME [--once NAME,...]
           [--rss-in-run] [--json FILE] NAME=COMMAND NAME=COMMAND ...
       harness.py --print-inputs

Each COMMAND is a shell-free word list, split on blanks; the special word
@cat-inputs expands to every file of the device tree that the report reads,
and @device-folders to those of the folders holding them that exist; both
come from the table of sections in report/sections.cc. Every run starts each
command once, in turn (A B C A B C ...), with standard output to /dev/null.
Commands named by --once run in the first round only: peers that take
minutes where the program takes milliseconds. Wall time comes from a
monotonic clock around the child. Peak RSS comes from one more run of each
under /usr/bin/time, whose small process is the one that forks the command:
a child forked from this Python process would count Python's memory as its
own. With --rss-in-run, and for --once commands, the timed run itself goes
under /usr/bin/time instead.
"""
import argparse
import glob
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

def report_sources():
    """The sources of the report's sections, as the program's own table in
    report/sections.cc names them: (path, whether it is one file)."""
    table_path = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                              "..", "report", "sections.cc")
    with open(table_path, encoding="utf-8") as source:
        text = source.read()
    start = text.index("report_sections[] = {")
    table = text[start:text.index("\n};", start)]
    rows = re.findall(r'^\s*\{', table, re.MULTILINE)
    sources = [(path, label != "nullptr") for path, label in
               re.findall(r'\{"[^"]*",\s*"([^"]+)",\s*(nullptr|"[^"]*")', table)]
    if not rows or len(sources) != len(rows):
        sys.exit(f"harness.py: read {len(sources)} of the {len(rows)} rows of "
                 f"report_sections in {table_path}: each row must start with "
                 "its title, source and label as literals")
    return sources


SOURCES = report_sources()

# What the report reads: each file, and every entry of each directory.
INPUT_GLOBS = [path if one_file else path + "/*" for path, one_file in SOURCES]

# The folders that hold all of it, none inside another.
FOLDERS = []
for _path in sorted(os.path.dirname(path) if one_file else path
                    for path, one_file in SOURCES):
    if not any(_path == folder or _path.startswith(folder + "/") for folder in FOLDERS):
        FOLDERS.append(_path)


def inputs():
    files = []
    for pattern in INPUT_GLOBS:
        files.extend(path for path in sorted(glob.glob(pattern)) if os.path.isfile(path))
    return files


def run_once(argv, with_rss=False):
    """Wall seconds of one run, the CPU seconds of every process of it (the
    command and each descendant that it waited for), and its peak RSS in
    bytes when asked for."""
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as sink:
        if with_rss:
            argv = ["/usr/bin/time", "-f", "%M", "-o", report.name] + argv
        started = time.perf_counter()
        child = subprocess.Popen(argv, stdout=sink, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - started
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode != 0:
            sys.exit("harness: %s failed with status %d" % (argv[0], child.returncode))
        cpu = usage.ru_utime + usage.ru_stime
        return elapsed, cpu, int(report.read().split()[-1]) * 1024 if with_rss else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--label")
    parser.add_argument("--json", help="append the figures to this file")
    parser.add_argument("--once", default="", help="commands to run in the first round only")
    parser.add_argument("--rss-in-run", action="store_true")
    parser.add_argument("--print-inputs", action="store_true",
                        help="print the globs of what the report reads, and stop")
    parser.add_argument("commands", nargs="*")
    options = parser.parse_args()
    if options.print_inputs:
        print(" ".join(INPUT_GLOBS))
        return
    if not options.commands or options.runs is None or options.label is None:
        parser.error("--runs, --label and a command to time are needed")

    files = inputs()
    input_bytes = sum(os.path.getsize(path) for path in files)
    commands = []
    for spec in options.commands:
        name, _, words = spec.partition("=")
        argv = []
        for word in words.split():
            if word == "@cat-inputs":
                argv.extend(files)
            elif word == "@device-folders":
                argv.extend(folder for folder in FOLDERS if os.path.isdir(folder))
            else:
                argv.append(word)
        commands.append((name, argv))

    once = set(filter(None, options.once.split(",")))
    for _ in range(options.warmup):
        for name, argv in commands:
            if name not in once:
                run_once(argv)
    times = {name: [] for name, _ in commands}
    cpus = {name: [] for name, _ in commands}
    peaks = {}
    for round_number in range(options.runs):
        for name, argv in commands:
            if name in once and round_number > 0:
                continue
            in_run = options.rss_in_run or name in once
            elapsed, cpu, peak = run_once(argv, with_rss=in_run)
            times[name].append(elapsed)
            cpus[name].append(cpu)
            if peak is not None:
                peaks[name] = max(peaks.get(name, 0), peak)
    for name, argv in commands:
        if name not in peaks:
            peaks[name] = run_once(argv, with_rss=True)[2]

    first = commands[0][0]
    print("%s: %d files, %d bytes; %d runs after %d warm-up%s" %
          (options.label, len(files), input_bytes, options.runs, options.warmup,
           "; %s once" % ", ".join(sorted(once)) if once else ""))
    print("  %-14s %12s %21s %12s %14s %12s" %
          ("command", "median ms", "min-max ms", "CPU ms", "peak RSS MiB", "RSS/input"))
    for name, _ in commands:
        series = times[name]
        print("  %-14s %12.2f %10.2f-%-10.2f %12.2f %14.1f %12.2f" %
              (name, statistics.median(series) * 1e3, min(series) * 1e3,
               max(series) * 1e3, statistics.median(cpus[name]) * 1e3,
               peaks[name] / 2**20, peaks[name] / max(input_bytes, 1)))
    ratios = {}
    cpu_ratios = {}
    rss_ratios = {}
    for name, _ in commands[1:]:
        # Pair by pair: each run of the program against the run of the peer
        # that came right after it.
        pairs = [a / b for a, b in zip(times[first], times[name])]
        cpu_pairs = [a / b for a, b in zip(cpus[first], cpus[name]) if b > 0]
        ratios[name] = statistics.median(pairs)
        cpu_ratios[name] = statistics.median(cpu_pairs) if cpu_pairs else float("nan")
        rss_ratios[name] = peaks[first] / peaks[name]
        print("  %s / %s: time %.3f (median of %d pairs; min %.3f, max %.3f), "
              "CPU %.3f, peak RSS %.3f" %
              (first, name, ratios[name], len(pairs), min(pairs), max(pairs),
               cpu_ratios[name], rss_ratios[name]))
    if options.json:
        with open(options.json, "a") as out:
            out.write(json.dumps({
                "workload": options.label, "input_bytes": input_bytes,
                "median_s": {n: statistics.median(t) for n, t in times.items()},
                "median_cpu_s": {n: statistics.median(c) for n, c in cpus.items()},
                "peak_rss": peaks, "ratio": ratios, "cpu_ratio": cpu_ratios,
                "rss_ratio": rss_ratios}) + "\n")


if __name__ == "__main__":
    main()
