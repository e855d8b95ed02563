"""The harness of the benchmarks: running a process for its times, the rows
of comparisons (samples of both sides, ratios, medians, spread, targets),
their table, and the base of the benchmark class (pairing the rounds of the
two sides, recording skipped and failed rows)."""
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
MiB = 1 << 20


class Unavailable(Exception):
    """A feature the comparison needs has not landed."""


class Failed(Exception):
    """The runtime ran but gave a wrong answer or an error."""


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

class Result:
    """What a finished process gave: stdout, seconds of processor time
    (user + system) and of wall-clock time. (Not its peak resident size:
    rusage carries over the size of the forked parent, this script.)"""

    def __init__(self, stdout, cpu, wall):
        self.stdout = stdout
        self.cpu = cpu
        self.wall = wall

    def times(self):
        return self.cpu, self.wall


def run(cmd, cwd=None, timeout=600, check=True):
    """Runs CMD to its end and returns its Result."""
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                             cwd=cwd, env=env)
        timer = threading.Timer(timeout, p.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            timer.cancel()
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode(errors="replace")
        stderr = err.read().decode(errors="replace")
    name = os.path.basename(cmd[0])
    if p.returncode == -9 and wall >= timeout:
        raise Failed("%s: timed out after %d s" % (name, timeout))
    if check and p.returncode != 0:
        raise Failed("%s exited with %d: %s" % (name, p.returncode,
                                                (stderr.strip() or stdout.strip())[-300:]))
    return Result(stdout, usage.ru_utime + usage.ru_stime, wall)


def run_batch(cmd, count, cwd=None):
    """(cpu, wall) seconds per run over COUNT runs of CMD in a row."""
    cpu = wall = 0.0
    for _ in range(count):
        r = run(cmd, cwd=cwd)
        cpu += r.cpu
        wall += r.wall
    return cpu / count, wall / count


def parse_report(text):
    """The "key value" lines of ours.tcl / theirs.py as a dict."""
    result = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if value.startswith("{") and value.endswith("}"):
            value = value[1:-1]
        result[key] = value
    return result


def pairs(text):
    """A flat list "cpu wall cpu wall ..." as (cpu, wall) tuples."""
    values = [float(x) for x in text.split()]
    return list(zip(values[0::2], values[1::2]))


def median_pair(samples):
    return (statistics.median(s[0] for s in samples),
            statistics.median(s[1] for s in samples))


# ---------------------------------------------------------------- results

class Row:
    """One comparison: per-round samples of both sides and a target.

    kind "time": samples are seconds, ratio ours / theirs.
    kind "throughput": samples are seconds over NBYTES, ratio = our
        throughput / theirs.
    kind "size", "memory": bytes / KiB, ratio ours / theirs.
    kind "scale": per-entry seconds at two sizes, ratio larger / smaller.
    Time samples are (cpu, wall) pairs; the ratio is taken on cpu.
    """

    def __init__(self, group, name, kind="time", target=None, nbytes=None):
        self.group = group
        self.name = name
        self.kind = kind
        self.target = target  # ("<=" or ">=", value), or ("abs<=", seconds)
        self.nbytes = nbytes
        self.ours = []        # samples, one per round
        self.theirs = []
        self.status = "ok"
        self.note = ""

    def timed(self):
        return self.kind in ("time", "throughput", "scale")

    def _ratios(self, index):
        ours = [s[index] if self.timed() else s for s in self.ours]
        theirs = [s[index] if self.timed() else s for s in self.theirs]
        if self.kind == "throughput":
            return [t / o for o, t in zip(ours, theirs)]
        return [o / t for o, t in zip(ours, theirs)]

    def ratios(self):
        return self._ratios(0)

    def ratio(self):
        return statistics.median(self.ratios())

    def wall_ratio(self):
        return statistics.median(self._ratios(1)) if self.timed() else None

    def measured(self):
        return self.status == "ok" and self.ours and self.theirs

    def met(self):
        if not self.measured() or self.target is None:
            return None
        op, value = self.target
        if op == "abs<=":
            return statistics.median(s[0] if self.timed() else s for s in self.ours) <= value
        r = self.ratio()
        return r <= value if op == "<=" else r >= value

    def show(self, samples):
        m = statistics.median(s[0] if self.timed() else s for s in samples)
        if self.kind == "throughput":
            rate = self.nbytes / m / 1e6
            return ("%.0f MB/s" if rate >= 10 else "%.2f MB/s") % rate
        if self.kind == "size":
            return "%.2f MiB" % (m / MiB) if m >= MiB else "%.1f KiB" % (m / 1024)
        if self.kind == "memory":
            return "%.1f MiB" % (m / 1024)
        if self.kind == "bytes":
            return "%.0f B" % m
        if self.kind == "scale":
            return "%.2f µs/entry" % (m * 1e6)
        if m >= 1:
            return "%.2f s" % m
        return "%.2f ms" % (m * 1e3) if m >= 1e-3 else "%.1f µs" % (m * 1e6)

    def cells(self, judge):
        if not self.measured():
            status = self.status if self.status != "ok" else "no samples"
            return [self.group, self.name, "", "", "", "", "", self.target_text(), status]
        rs = self.ratios()
        spread = "%.2f–%.2f" % (min(rs), max(rs)) if len(rs) > 1 else ""
        wall = self.wall_ratio()
        met = self.met()
        verdict = "" if not judge or met is None else ("met" if met else "MISSED")
        ours = self.show(self.ours)
        return [self.group, self.name, ours, self.show(self.theirs), "%.2f" % self.ratio(),
                spread, "" if wall is None else "%.2f" % wall, self.target_text(), verdict]

    def target_text(self):
        if self.target is None:
            return "—"
        op, value = self.target
        if op == "abs<=":
            if self.kind == "memory":
                return "ours ≤ %g MiB" % (value / 1024)
            return "ours ≤ %g s" % value
        return ("≤ %g" if op == "<=" else "≥ %g") % value


HEADINGS = ["group", "comparison", "ours", "theirs", "ratio", "spread", "wall ratio",
            "target", "met"]


def table_text(rows, judge):
    lines = [HEADINGS] + [r.cells(judge) for r in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(len(HEADINGS))]
    out = []
    for n, line in enumerate(lines):
        out.append("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
        if n == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


def table_markdown(rows, judge):
    out = ["| " + " | ".join(HEADINGS) + " |", "|" + "---|" * len(HEADINGS)]
    for r in rows:
        out.append("| " + " | ".join(c.replace("|", "\\|") for c in r.cells(judge)) + " |")
    return "\n".join(out)


class Harness:
    """What every group of cases uses: the runtime and the data folder,
    running both sides, pairing their rounds and recording the rows."""

    def __init__(self, larkspur, tmp, cfg, only):
        self.larkspur = larkspur
        self.tmp = tmp
        self.cfg = cfg
        self.only = re.compile(only) if only else None
        self.rows = []
        self.features = {}
        self.cache = {}

    # -- helpers

    def path(self, name):
        return os.path.join(self.tmp, name)

    def ours(self, *args):
        """Runs a task of ours.tcl in the runtime; its report as a dict."""
        r = run([self.larkspur, os.path.join(BENCH, "ours.tcl")] + [str(a) for a in args],
                cwd=self.tmp)
        return parse_report(r.stdout)

    def theirs_py(self, *args):
        r = run([sys.executable, os.path.join(BENCH, "theirs.py")] + [str(a) for a in args],
                cwd=self.tmp)
        return parse_report(r.stdout)

    def tool(self, script, *args):
        """(cpu, wall) of a shell command line with arguments "$1"...; the
        shell replaces itself with the last command, and a child's time is
        counted in its parent's anyway."""
        return run(["sh", "-c", script, "sh"] + list(args), cwd=self.tmp).times()

    def need(self, *features):
        for f in features:
            if not self.features.get(f):
                note = self.features.get(f + ".note")
                raise Unavailable(f + (" (%s)" % note if note else ""))

    def once(self, key, make):
        """Makes a data file (or other value) once per run."""
        if key not in self.cache:
            self.cache[key] = make()
        return self.cache[key]

    def paired(self, ours, theirs, rounds=None, warmup=None):
        """Calls OURS and THEIRS alternately (which goes first alternates
        too), after WARMUP calls of each; returns their samples."""
        rounds = rounds or self.cfg["rounds"]
        warmup = self.cfg["warmup"] if warmup is None else warmup
        for _ in range(warmup):
            ours()
            theirs()
        o, t = [], []
        for r in range(rounds):
            if r % 2 == 0:
                o.append(ours())
                t.append(theirs())
            else:
                t.append(theirs())
                o.append(ours())
        return o, t

    def measure(self, row, body):
        """Runs BODY(row) to fill ROW's samples; records skips and failures."""
        if self.only and not self.only.search(row.group):
            return
        self.rows.append(row)
        t0 = time.perf_counter()
        try:
            body(row)
        except Unavailable as e:
            row.status = "skipped (not available)"
            row.note = str(e)
        except Failed as e:
            row.status = "FAILED"
            row.note = str(e)
        log("  %-14s %-80s %5.1f s  %s" % (row.group, row.name, time.perf_counter() - t0,
                                          "" if row.status == "ok" else row.status))

    def write_file(self, path, data):
        with open(path, "wb") as f:
            f.write(data)
        return path

    def peak_kib(self, cmd):
        """(cpu, wall) seconds and the peak resident size in KiB of CMD,
        its output thrown away. The size is the process's own high-water
        mark (VmHWM), read from /proc while it runs; it only grows, so its
        last reading is the peak."""
        peak = 0
        t0 = time.perf_counter()
        with open(os.devnull, "wb") as null:
            p = subprocess.Popen(cmd, stdout=null, stdin=subprocess.DEVNULL, cwd=self.tmp)
            status_path = "/proc/%d/status" % p.pid
            while True:
                try:
                    with open(status_path) as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                peak = max(peak, int(line.split()[1]))
                except OSError:
                    pass
                _, status, usage = os.wait4(p.pid, os.WNOHANG)
                if _ == p.pid:
                    break
                time.sleep(0.002)
        if os.waitstatus_to_exitcode(status) != 0:
            raise Failed("%s exited with %d" % (os.path.basename(cmd[0]),
                                                os.waitstatus_to_exitcode(status)))
        return (usage.ru_utime + usage.ru_stime, time.perf_counter() - t0), peak
