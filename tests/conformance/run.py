#!/usr/bin/env python3
"""Runs Tcl's own test files four ways and compares them case by case.

    run.py --source TCLSRC --larkspur RUNTIME [--larkwrap LARKWRAP] --work DIR
           [--update] [FILE...]

The ways:
  tclsh   tclsh8.6 on the test files on disk (the reference);
  disk    the runtime (build/larkspur) on the same files;
  mount   the runtime on the same files packed into a CRAP archive
          (tests/tools/mkcrap.py) and mounted with crapvfs::mount; tcltest's
          temporary directory stays outside the mount;
  kit     a kit that larkwrap makes of the driver (its main.tcl), on the
          files on disk.
In the mount and kit ways tcltest's interpreter is the shell form that
larkspur::shell gives, so that child processes run as shells with the
parent's mounts.

Every case gets a status per way: passed, failed, skipped, timeout (the case
hung), crashed (the process ended inside it) or absent (never reached). A
case whose status in the disk, mount or kit way differs from the tclsh way is a
difference. The run passes when every difference is in the list of expected
differences (expected.txt beside this script) with the same statuses and a
reason. A listed difference that no longer occurs is reported and does not
fail the run. Cases that depend on timing fail now and then under load, so
a file with a new difference runs again, and only a difference seen in both
runs counts. --update rewrites the list from this run, keeping the reasons
of entries that stay; new entries go under an unclassified reason that must
be filled in before the run passes.
"""

import argparse
import concurrent.futures
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DRIVER = os.path.join(HERE, "driver.tcl")
MKCRAP = os.path.join(ROOT, "tests", "tools", "mkcrap.py")
EXPECTED = os.path.join(HERE, "expected.txt")

# The test files for what a kit touches: channels, events and sockets, paths
# and the filesystem layer, sourcing, encodings, zlib, packages, the shell's
# start-up and library search, and the environment and child processes that
# the start-up sets up. Tcl 8.6 has no glob.test: glob's cases are in
# fileName.test. Left out: info.test, whose "info frame" cases count the
# stack levels of a file run as the startup script and so fail under the
# driver in every way. Longest first, so that the slow ones start early.
FILES = [
    "io.test", "chanio.test", "socket.test", "interp.test", "main.test",
    "cmdAH.test", "exec.test", "ioCmd.test", "safe.test", "http.test", "http11.test",
    "event.test", "zlib.test", "pkgMkIndex.test", "autoMkindex.test",
    "env.test", "encoding.test", "init.test", "unixInit.test", "unixNotfy.test",
    "chan.test", "fileSystemEncoding.test", "tm.test", "load.test",
    "ioTrans.test", "fileName.test", "package.test", "fileSystem.test",
    "fCmd.test", "unixFCmd.test", "unixFile.test", "source.test", "pwd.test",
]
# Files that use something fixed besides tcltest's temporary folder: their
# runs in the four ways take turns, so that one way does not delete
# another's files or hold its port.
SHARED = {"cmdAH.test": "/tmp", "fCmd.test": "/tmp", "unixFCmd.test": "/tmp",
          "http.test": "port 8010", "socket.test": "port 2048"}
WAYS = ["tclsh", "disk", "mount", "kit"]
STATUSES = {"passed", "failed", "skipped", "timeout", "crashed", "absent"}
UNCLASSIFIED = "UNCLASSIFIED: write the reason for these differences"

# A case that prints nothing for this long is taken as hung; the slowest case
# of these files (io-14.9) takes 10 s under tclsh.
IDLE_SECONDS = 30
FILE_SECONDS = 240
TRIES = 4

START = re.compile(r"^---- (\S+) start$")
PASSED = re.compile(r"^\+\+\+\+ (\S+) PASSED$")
SKIPPED = re.compile(r"^\+\+\+\+ (\S+) SKIPPED: ")
FAILED = re.compile(r"^==== (\S+) FAILED$")
END = "==== conformance-driver end"


class Attempt:
    """The outcome of one process run over one test file."""

    def __init__(self):
        self.cases = []          # (name, status) in the order they ended
        self.current = None      # case started and not yet ended
        self.completed = False   # the driver reached its end
        self.ending = None       # "timeout" or "crashed" when not completed


def parse_line(line, attempt):
    m = START.match(line)
    if m:
        attempt.current = m.group(1)
        return
    for pattern, status in ((PASSED, "passed"), (SKIPPED, "skipped"), (FAILED, "failed")):
        m = pattern.match(line)
        if m:
            attempt.cases.append((m.group(1), status))
            if attempt.current == m.group(1):
                attempt.current = None
            return
    if line == END:
        attempt.completed = True


def run_once(cmd, cwd, log):
    """Runs one driver process, watching for hangs; returns an Attempt."""
    attempt = Attempt()
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    started = last = time.monotonic()
    pending = b""
    while True:
        now = time.monotonic()
        if now - last > IDLE_SECONDS or now - started > FILE_SECONDS:
            attempt.ending = "timeout"
            break
        if not sel.select(timeout=1.0):
            # A process a case left behind may hold the pipe open after the
            # driver has finished.
            if attempt.completed and proc.poll() is not None:
                break
            continue
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        last = time.monotonic()
        log.write(chunk)
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            parse_line(line.decode("utf-8", "replace").rstrip("\r"), attempt)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.stdout.close()
    rc = proc.wait()
    if pending:
        parse_line(pending.decode("utf-8", "replace"), attempt)
    if attempt.ending is None and not (attempt.completed and rc == 0):
        attempt.ending = "crashed"
    log.write(("\n#### conformance: exit %s, %s\n" % (rc, attempt.ending or "completed")).encode())
    return attempt


class Runner:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.tests = os.path.join(os.path.abspath(args.source), "tests")
        self.archive = os.path.join(self.work, "tcltests.crap")
        self.kit = os.path.join(self.work, "driverkit")
        # Not a folder on disk: the mount alone provides it.
        self.mount_point = os.path.join(self.work, "mnt")
        self.lock = threading.Lock()
        self.shared = {what: threading.Lock() for what in SHARED.values()}

    def build_archive(self):
        entries = []
        for dirpath, dirnames, filenames in os.walk(self.tests):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.tests)
                entries.append("tests/%s=%s,method=zlib" % (rel, path))
        subprocess.run([sys.executable, MKCRAP, self.archive] + entries, check=True)

    def build_kit(self):
        # Tcl's tests use the Thread package where tclsh finds it installed;
        # a kit finds only what it carries.
        subprocess.run([self.args.larkwrap, "wrap", DRIVER, "-o", self.kit, "-package", "Thread"],
                       check=True, stdout=subprocess.DEVNULL)

    def command(self, way, test_file, tmp, skip):
        skip_list = " ".join("{%s}" % s for s in skip)
        if way == "tclsh":
            return [self.args.tclsh, DRIVER, os.path.join(self.tests, test_file), tmp, skip_list]
        if way == "disk":
            return [self.args.larkspur, DRIVER, os.path.join(self.tests, test_file), tmp, skip_list]
        if way == "kit":
            return [self.kit, os.path.join(self.tests, test_file), tmp, skip_list]
        return [self.args.larkspur, DRIVER, os.path.join(self.mount_point, "tests", test_file),
                tmp, skip_list, self.archive, self.mount_point]

    def run_file(self, way, test_file):
        if test_file in SHARED:
            with self.shared[SHARED[test_file]]:
                return self.run_file_alone(way, test_file)
        return self.run_file_alone(way, test_file)

    def run_file_alone(self, way, test_file):
        """Runs a file until it completes, skipping cases that hung or crashed."""
        base = os.path.join(self.work, way, test_file)
        results, notes, skip = {}, [], []
        began = time.monotonic()
        with open(base + ".log", "wb") as log:
            for _ in range(TRIES):
                tmp = base + ".tmp"
                shutil.rmtree(tmp, ignore_errors=True)
                os.makedirs(tmp)
                attempt = run_once(self.command(way, test_file, tmp, skip), tmp, log)
                seen = {}
                for name, status in attempt.cases:
                    seen[name] = seen.get(name, 0) + 1
                    key = name if seen[name] == 1 else "%s#%d" % (name, seen[name])
                    results.setdefault(key, status)
                if attempt.ending is None:
                    break
                if attempt.current is None or attempt.current in results:
                    notes.append("%s outside a case" % attempt.ending)
                    break
                results[attempt.current] = attempt.ending
                notes.append("%s %s" % (attempt.current, attempt.ending))
                skip.append(attempt.current)
            shutil.rmtree(base + ".tmp", ignore_errors=True)
        with self.lock:
            print("  %-6s %-24s %5.1f s %s" % (way, test_file, time.monotonic() - began,
                                               "; ".join(notes)), flush=True)
        return results, notes

    def run(self, files):
        for way in WAYS:
            os.makedirs(os.path.join(self.work, way), exist_ok=True)
        self.build_archive()
        self.build_kit()
        jobs = [(way, f) for f in files for way in WAYS]
        out = {}
        with concurrent.futures.ThreadPoolExecutor(self.args.jobs) as pool:
            futures = {pool.submit(self.run_file, way, f): (way, f) for way, f in jobs}
            for fut in concurrent.futures.as_completed(futures):
                out[futures[fut]] = fut.result()
        return out


def differences(out, files):
    """(way, file, case) -> (tclsh status, way status) for every difference."""
    diffs = {}
    for f in files:
        ref = out[("tclsh", f)][0]
        for way in WAYS[1:]:
            got = out[(way, f)][0]
            for case in set(ref) | set(got):
                a, b = ref.get(case, "absent"), got.get(case, "absent")
                if a != b:
                    diffs[(way, f, case)] = (a, b)
    return diffs


def read_expected(path):
    """Returns [(reason, [(file, case, tclsh, disk, mount, kit)...])...] in file order."""
    groups = []
    if not os.path.exists(path):
        return groups
    with open(path, encoding="utf-8") as fh:
        for number, raw in enumerate(fh, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("reason:"):
                groups.append((line[len("reason:"):].strip(), []))
                continue
            words = line.split()
            if len(words) != 2 + len(WAYS) or not groups or not set(words[2:]) <= STATUSES:
                sys.exit("%s:%d: expected 'FILE CASE TCLSH DISK MOUNT KIT' (statuses: %s) after "
                         "a 'reason:' line" % (path, number, ", ".join(sorted(STATUSES))))
            groups[-1][1].append(tuple(words))
    return groups


def per_way(groups):
    """The listed differences as (way, file, case) -> (tclsh status, way status)."""
    listed = {}
    for _, entries in groups:
        for f, case, ref, *got in entries:
            for way, status in zip(WAYS[1:], got):
                if status != ref:
                    listed[(way, f, case)] = (ref, status)
    return listed


def triples(diffs):
    """(file, case) -> (tclsh, disk, mount, kit) statuses of the differing cases."""
    out = {}
    for (way, f, case), (ref, got) in diffs.items():
        row = out.setdefault((f, case), [ref] * len(WAYS))
        row[WAYS.index(way)] = got
    return out


HEADER = """\
# Differences from tclsh8.6 that the conformance run (tests/conformance/run.py)
# accepts, grouped by reason. Each entry: FILE CASE and the case's status in
# the four ways: tclsh8.6 on the files on disk, the runtime on the same
# files ("disk"), the runtime on them inside a mounted CRAP archive
# ("mount"), and a kit made of the driver by larkwrap on the files on disk
# ("kit"). Statuses: passed, failed, skipped, timeout (hung), crashed (the
# process ended in the case), absent (not reached). "make conformance-update"
# rewrites the entries from a run and keeps the reason of each case that
# stays. A reason is one line; it applies to the entries below it. Reasons
# starting with "(fixed by ...)" name work expected to remove the entries.
"""


def write_expected(path, groups, diffs, checked):
    """Writes the differences of the files in checked, and the listed entries
    of the other files unchanged."""
    rows = triples(diffs)
    reason_of = {}
    order = []
    for reason, entries in groups:
        if reason not in order:
            order.append(reason)
        for f, case, *statuses in entries:
            reason_of[(f, case)] = reason
            if f not in checked:
                rows[(f, case)] = statuses
    by_reason = {}
    for key in rows:
        by_reason.setdefault(reason_of.get(key, UNCLASSIFIED), []).append(key)
    if UNCLASSIFIED in by_reason and UNCLASSIFIED not in order:
        order.append(UNCLASSIFIED)
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(HEADER)
        for reason in order:
            keys = by_reason.get(reason)
            if not keys:
                continue
            fh.write("\nreason: %s\n" % reason)
            for key in sorted(keys, key=lambda k: (k[0], case_order(k[1]))):
                fh.write("%-24s %-22s %-8s %-8s %-8s %s\n" % (*key, *rows[key]))


def case_order(name):
    """Sorts io-1.10 after io-1.9."""
    return [int(p) if p.isdigit() else p for p in re.split(r"(\d+)", name)]


def summary(out, files):
    print()
    row_format = "%-24s" + " %-17s" * len(WAYS)
    print(row_format % ("file", *("%s p/f/s" % way for way in WAYS)))
    totals = {way: [0, 0, 0] for way in WAYS}
    for f in files:
        row = []
        for way in WAYS:
            results, notes = out[(way, f)]
            p = sum(1 for s in results.values() if s == "passed")
            s = sum(1 for s in results.values() if s == "skipped")
            fl = len(results) - p - s
            for i, v in enumerate((p, fl, s)):
                totals[way][i] += v
            hung = sum(1 for s in results.values() if s in ("timeout", "crashed"))
            row.append("%d/%d/%d%s" % (p, fl, s, " (%d hung)" % hung if hung else ""))
        print(row_format % (f, *row))
    print(row_format % ("total", *("%d/%d/%d" % tuple(totals[w]) for w in WAYS)))
    print("(failed includes cases that hung or ended the process)")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="unpacked Tcl source tree")
    parser.add_argument("--larkspur", required=True, help="the runtime to test (build/larkspur)")
    parser.add_argument("--larkwrap", help="the wrapping tool (default: beside the runtime)")
    parser.add_argument("--tclsh", default="tclsh8.6")
    parser.add_argument("--work", required=True, help="folder for archives, logs, temporaries")
    parser.add_argument("--expected", default=EXPECTED)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--update", action="store_true", help="rewrite the expected list")
    parser.add_argument("files", nargs="*", help="test files (default: the whole set)")
    args = parser.parse_args()
    files = args.files or FILES
    for f in files:
        if not os.path.exists(os.path.join(args.source, "tests", f)):
            sys.exit("no test file %s in %s" % (f, args.source))
    args.larkspur = os.path.abspath(args.larkspur)
    args.larkwrap = os.path.abspath(args.larkwrap or os.path.join(os.path.dirname(args.larkspur),
                                                                  "larkwrap"))

    groups = read_expected(args.expected)
    began = time.monotonic()
    runner = Runner(args)
    print("conformance: %d files, four ways, %d jobs; logs in %s"
          % (len(files), args.jobs, runner.work), flush=True)
    out = runner.run(files)
    diffs = differences(out, files)

    # Some cases depend on timing and fail now and then under load: a file
    # with a new difference runs once more, and only a difference that shows
    # in both runs counts as new.
    listed = per_way(groups)
    new_before = {k: v for k, v in diffs.items() if listed.get(k) != v}
    again = sorted({key[1] for key in new_before})
    if again:
        print("running again for new differences: %s" % " ".join(again), flush=True)
        out.update(runner.run(again))
        diffs = {k: v for k, v in differences(out, files).items()
                 if listed.get(k) == v or new_before.get(k) == v}

    summary(out, files)
    # The reference must run each file to its end; otherwise a broken set-up
    # (no tcltest, a damaged source tree) would pass as "no differences".
    broken = [f for f in files if out[("tclsh", f)][1] or not out[("tclsh", f)][0]]
    if broken:
        print("\ntclsh8.6 did not run these files through (see their logs): %s"
              % " ".join(broken))
        return 1
    if args.update:
        write_expected(args.expected, groups, diffs, set(files))
        print("\nwrote %d expected differences to %s" % (len(diffs), args.expected))
        return 0

    checked = set(files)
    new = {k: v for k, v in diffs.items() if listed.get(k) != v}
    gone = {k: v for k, v in listed.items() if k[1] in checked and diffs.get(k) != v}
    unclassified = [(f, c) for reason, entries in groups
                    if reason == UNCLASSIFIED or not reason for f, c, *_ in entries]
    print("\n%d differences, %d listed, %d new, %d listed but gone; %.0f s"
          % (len(diffs), len(diffs) - len(new), len(new), len(gone), time.monotonic() - began))
    for title, keys, source in (("listed differences that no longer occur (prune with "
                                 "make conformance-update):", gone, listed),
                                ("NEW differences (way file case tclsh-status way-status):",
                                 new, diffs)):
        if keys:
            print("\n" + title)
            for k in sorted(keys, key=lambda k: (k[1], case_order(k[2]), k[0])):
                print("  %-5s %-24s %-28s %-8s %s" % (*k, *source[k]))
    if unclassified:
        print("\n%d listed differences have no reason yet (%s)" % (len(unclassified),
                                                                   args.expected))
    return 1 if new or unclassified else 0


if __name__ == "__main__":
    sys.exit(main())
