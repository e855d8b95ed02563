"""The report of a full run: docs/benchmarks.md, with the table, what the
rows measure, where start-up goes and why targets were missed, and the chart
of ratios against targets (docs/benchmarks.png, drawn by gnuplot)."""
import math
import os
import re
import shutil
import subprocess
import tempfile

from cases import FULL
from harness import ROOT, log, table_markdown

# Why a target is missed, shown under the table for the rows (group and name
# matched by the pattern) that missed theirs in the run.
MISSED_REASONS = [
    (r"^1 start-up",
     "Start-up of a kit against tclsh8.6 (group 1). Creating the interpreter and "
     "running init.tcl are the same Tcl code in both (4.9 million instructions of the "
     "kit's 5.8), and a plain static Tcl shell built from the same library, with no "
     "archive at all, measures about 0.84 of tclsh8.6 here: that is the floor, and "
     "the kit sits a few hundredths above it (see the breakdown above). On this "
     "shared machine a run's median moves by a few hundredths, about the margin "
     "between the kit and the stored-entry target; with LZMA entries the decoding of "
     "init.tcl (about 0.3 ms) is the one large extra left."),
    (r"^6 mount.*CRAP linearity.*1,000,000",
     "CRAP mount linearity from 100,000 to 1,000,000 entries (group 6). At a million "
     "entries the index (about 10 MB of slots and 120 MB of records) no longer fits "
     "the caches, so each new record waits for memory at its slot; the mount "
     "prefetches the slot of the next record, which hides part of that wait."),
    (r"^7 write.*sha1",
     "sha1 streamed from a file (group 7). The rounds themselves run at sha1sum's "
     "speed (16 MiB held in memory: 28 ms against 24 to 31 ms for sha1sum); the "
     "streamed row adds reading 64 KiB blocks through a Tcl channel and one context "
     "value per call, and its spread on this shared machine crosses the target."),
    (r"^12 signed",
     "A signed kit against the same kit unsigned (group 12). The kit checks every "
     "byte of its file, runtime included, before it runs a script: one pass of "
     "BLAKE2b over the mapped file, about 1 ms per MB on one core here (1.4 ms per "
     "MiB), so a 3.5 MiB kit spends more on it than on the whole unsigned start-up "
     "(about 3 ms). No check of every byte fits in 10% of that (0.3 ms: mapping the "
     "file alone costs about as much); SHA-256 with the processor's SHA extensions "
     "(1.8 GB/s here) would halve the cost. A check of each entry at its first "
     "read would meet the target, but then a changed entry that the start does "
     "not read, or a changed runtime byte, would not stop the kit from starting."),
    (r"^10 sealed.*sealed none entry",
     "A stored sealed entry against the same entry stored in clear (group 10). "
     "Opening the chunks runs at the cipher's speed, about 1 GB/s on one core with "
     "libsodium 1.0.18 (XChaCha20 and Poly1305 over every byte), while a stored "
     "entry in clear is a copy out of the page cache at several GB/s. A deflated "
     "entry, what larkwrap writes by default, meets the target: inflating costs "
     "more than opening the chunks. What would close it: AES-256-GCM where the "
     "processor has AES-NI (libsodium has it), at the price of a second scheme."),
]

# Where start-up goes, counted once with callgrind (instructions, millions)
# on the hello kit of group 1 and on tclsh8.6 hello.tcl; kept in the docs.
STARTUP_BREAKDOWN = [
    "Where start-up goes (instructions counted by valgrind --tool=callgrind, in "
    "millions; the hello kit of group 1 built RelWithDebInfo, its Tcl library of 229 "
    "entries; before = the tree of the previous measurement, now = this tree):",
    "",
    "| phase | tclsh8.6 hello.tcl | kit before: stored / zlib / lzma | "
    "kit now: stored / zlib / lzma |",
    "|---|---|---|---|",
    "| dynamic loader and libc start-up, before main | 0.77 | 0.17 | 0.17 |",
    "| Tcl_CreateInterp | 1.99 | 1.88 | 1.88 |",
    "| mounting the index (229 records, one read) | — | 0.35 | 0.30 |",
    "| the library variables: before, four writes to ::env, each scanning the whole "
    "environment; now set in the process environment, which ::env reads | — | 0.24 | "
    "0.01 |",
    "| Tcl_Init: init.tcl found, read, compiled and run | 3.55 | 3.78 / 4.30 / 6.26 | "
    "3.06 / 3.49 / 6.20 |",
    "| of which decoding init.tcl (24.8 KB) | — | 0 / 0.53 / 2.59 | 0 / 0.43 / 3.18 |",
    "| Larkspur_Init, boot.tcl, main.tcl, exit | 0.25 | 0.33 | 0.34 / 0.35 / 0.38 |",
    "| total | 6.56 | 6.75 / 7.28 / 9.33 | 5.77 / 6.20 / 8.95 |",
    "",
    "What changed: Tcl_Init runs a tclInit command that exists instead of defining "
    "its own (Tcl's documented hook), and Tcl's own is a long search procedure "
    "compiled at every start; the kit's sources init.tcl from its library at once, "
    "as Tcl's does with tcl_library set (0.5 million instructions less). The library "
    "variables go into the process environment before Tcl_Init, so neither their "
    "setting nor Tcl_Init's search reads ::env, each read of which converts the "
    "whole environment. Members read the archive with pread through one descriptor "
    "kept from the mount, so opening init.tcl, boot.tcl and main.tcl looks up no "
    "path and opens no file (145 system calls in all, from 162). The LZMA decoder "
    "decides tree bits with conditional moves instead of branches and decodes whole "
    "packets in a loop of its own: more instructions (3.18 million for init.tcl "
    "against 2.59) but about 0.3 ms instead of 0.45 ms, since the bits of text are "
    "unpredictable branches.",
    "",
    "Sampling both with perf (cpu-clock, 300 launches each) puts about 30% of either "
    "process's time in the kernel (exec, page faults, the loader's mappings) and the "
    "rest in Tcl itself. A static Tcl shell with nothing of the kit (Tcl_Main and "
    "Tcl_Init over the same libtcl8.6.a, init.tcl from disk) counts 5.76 million "
    "instructions and measures about 0.84 of tclsh8.6 on this machine: tclsh pays "
    "for loading libtcl8.6.so (0.77 million instructions and its mappings), which no "
    "kit does. No encoding or library file is read that tclsh does not read: both "
    "read init.tcl only.",
    "",
]


# The chart, for gnuplot: its height, the PNG's path, the x range (low,
# high), the number of bars and the data file, in that order. Each line of
# the data file: index, label, ratio, target, met (1 or 0), lowest and
# highest ratio of the rounds.
CHART_SCRIPT = """
set terminal pngcairo size 1400,%d font "DejaVu Sans,10"
set output "%s"
set title "ratio ours / theirs: median (bar), spread of the rounds (whisker), target (diamond)"
set logscale x 2
set xrange [%g:%g]
set yrange [%d:-1]
set xlabel "ratio ours / theirs of processor time (throughput rows: our throughput / theirs)"
set grid xtics
set key outside bottom center horizontal width 2
set style fill solid 0.8 noborder
plot "%s" using (sqrt($3)):1:(1):($3):($1-0.35):($1+0.35):(($5>0)?0x55aa55:0xdd4444):ytic(2) \\
       with boxxyerror lc rgb variable title "ratio (green: target met, red: missed)", \\
     "" using 3:1:6:7 with xerrorbars lc rgb "black" pt -1 notitle, \\
     "" using 4:1 with points pt 13 ps 1.6 lc rgb "#1f3fbf" title "target"
"""


def machine():
    model = "unknown CPU"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    mem = 0
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal:"):
            mem = int(line.split()[1]) * 1024
    return "%d cores (nproc), %s, %.1f GiB memory" % (os.cpu_count(), model, mem / (1 << 30))


def load():
    return "load average %s at the start" % " ".join(open("/proc/loadavg").read().split()[:3])


def commit():
    try:
        return subprocess.check_output(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                       text=True, stderr=subprocess.DEVNULL).strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def chart(rows, path):
    """Ratios against targets on a log scale, one bar per judged row, in the
    order of the table."""
    if not shutil.which("gnuplot"):
        log("gnuplot not found: no chart")
        return False
    judged = [r for r in rows if r.measured() and r.target and r.target[0] in ("<=", ">=")]
    if not judged:
        return False
    values = [v for r in judged for v in r.ratios() + [r.target[1]]]
    low = 2.0 ** math.floor(math.log2(min(values + [0.5])))
    high = 2.0 ** math.ceil(math.log2(max(values + [2.0])))
    with tempfile.TemporaryDirectory() as d:
        dat = os.path.join(d, "ratios.dat")
        with open(dat, "w") as f:
            for i, r in enumerate(judged):
                label = "%s: %s" % (r.group.split()[0], r.name)
                label = label if len(label) <= 70 else label[:68] + "…"
                label += "  [%s]" % r.target_text()
                f.write('%d "%s" %g %g %d %g %g\n' % (
                    i, label.replace('"', "'"), r.ratio(), r.target[1], 1 if r.met() else 0,
                    min(r.ratios()), max(r.ratios())))
        script = CHART_SCRIPT % (160 + 24 * len(judged), path, low, high, len(judged), dat)
        gp = os.path.join(d, "chart.gp")
        with open(gp, "w") as f:
            f.write(script)
        p = subprocess.run(["gnuplot", gp], capture_output=True, text=True)
        if p.returncode != 0:
            log("gnuplot failed: " + p.stderr.strip())
            return False
    return True


def write_docs(rows, notes, started, seconds, machine_load):
    docs = os.path.join(ROOT, "docs")
    os.makedirs(docs, exist_ok=True)
    have_chart = chart(rows, os.path.join(docs, "benchmarks.png"))
    lines = [
        "# Benchmarks",
        "",
        "Measured %s by `make bench` (bench/run, commit %s, %.0f s)." % (
            started.strftime("%Y-%m-%d %H:%M"), commit(), seconds),
        "",
        "Machine: %s; %s. The machine is shared and noisy, so each row runs the two "
        "sides alternately, %d rounds after a warm-up (%d for the slow rows), and gives "
        "the median of the per-round ratios with their spread (lowest–highest)."
        % (machine(), machine_load, FULL["rounds"], FULL["slow_rounds"]),
        "",
        "Times are processor time (user + system) of the work, which other processes "
        "on the machine disturb far less than the wall clock; the wall-clock ratio is "
        "given beside it. Where ours is timed inside the runtime (reads, mounts, writers, "
        "zlib, sha1) the time covers the work alone, from open to close; the "
        "command-line tools are timed as whole processes, start-up included. Ratios are "
        "ours / theirs: time, size and memory rows want a low ratio, throughput rows "
        "(MB/s) a high one. Absolute figures are medians, for reference only.",
        "",
        table_markdown(rows, True),
        "",
        "What the rows measure:",
        "",
        "1. A kit (a copy of the runtime with an appended CRAP archive holding the Tcl "
        "library as lib/tcl, boot.tcl setting ::larkspur::wrapped and main.tcl printing "
        "hello), its entries stored with each method, against tclsh8.6 running hello.tcl; "
        "whole processes, %d launches per sample." % FULL["launches"],
        "2. Reading an entry to its end in 64 KiB pieces against reading the same native "
        "file, alternately in one runtime process.",
        "3–4. Reading a deflate or LZMA entry against gzip -dc or xz --format=lzma -dc of "
        "a file holding the very same compressed stream (text-like data and random bytes).",
        "5. Opening a deflate entry, seeking to its end, back to its middle and reading "
        "64 KiB there, against reading it whole.",
        "6. Mounting archives of small entries in a fresh process, as a kit does at start, "
        "against Python's zipfile reading the central directory of a ZIP with the same "
        "names; linearity compares the cost per entry at two sizes. Peak RSS is the "
        "process's VmHWM after the mount; memory per entry is the growth of VmHWM over "
        "the mount (or zipfile's open) divided by the entries.",
        "7. The writers and utility commands against the command-line tools (same level) "
        "and Python's zlib; size rows compare the compressed bytes.",
        "8. Peak resident size (VmHWM) of a kit holding small LZMA entries open at once "
        "(a byte read from each) or reading one large LZMA entry, against the same kit "
        "doing the same with native files.",
        "9. larkwrap list of an archive of a million empty entries against a Python "
        "reader printing the same lines: processor time and peak resident size.",
        "10. Reading a sealed entry (XChaCha20-Poly1305 chunks of 64 KiB) against the same "
        "entry unencrypted, each in a fresh runtime, after the archive is unlocked; and "
        "the start-up of a sealed hello kit made by larkwrap at each -kdf-cost against the "
        "same kit unencrypted (one launch per sample; the target is on the default "
        "preset's whole start-up).",
        "11. The csvview example wrapped with Tk (linked into larkspur-tk, or Tk's shared "
        "library in the kit) from launch to its first update under an X display, against "
        "wish8.6 running the same main.tcl from disk; sizes of the kits and of the runtime "
        "against the installed files the reference runs from.",
        "12. The start-up of a hello kit made by larkwrap and signed (-sign) against the "
        "same kit unsigned, 50 launches per sample; the signed kit checks its signature, "
        "one pass of BLAKE2b over the whole file, before any script runs.",
        "",
    ]
    lines += STARTUP_BREAKDOWN
    missed = [text for pattern, text in MISSED_REASONS
              if any(r.met() is False and re.search(pattern, r.group + " " + r.name)
                     for r in rows)]
    if missed:
        lines += ["Targets missed, and why:", ""] + ["- " + text for text in missed] + [""]
    if notes:
        lines += ["Notes:", ""] + ["- " + n for n in notes] + [""]
    if have_chart:
        lines += ["![ratios against targets](benchmarks.png)", ""]
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))
    log("wrote docs/benchmarks.md" + (" and docs/benchmarks.png" if have_chart else ""))
