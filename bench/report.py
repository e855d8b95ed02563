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
     "running init.tcl are the same Tcl code in both (4.9 million instructions of a "
     "larkwrap kit's 5.9), and a plain static Tcl shell built from the same library, "
     "with no archive at all, measures about 0.84 of tclsh8.6: that is the floor, and "
     "larkwrap's kits now sit 3 % above it in instructions whatever their method (see "
     "the breakdown above). Going below it means doing less than Tcl_CreateInterp and "
     "init.tcl do, which the kit cannot without starting differently from tclsh8.6. "
     "On this shared machine a run's median also moves by several hundredths."),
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
# on the larkwrap hello kits of group 1 and on tclsh8.6 hello.tcl; kept in
# the docs.
STARTUP_BREAKDOWN = [
    "Where start-up goes (instructions counted by valgrind --tool=callgrind, in "
    "millions, whole process; `larkwrap wrap hello.tcl -o kit -method M`, Release "
    "build, the Tcl library of 229 entries; before = larkwrap and the runtime at "
    "commit 40781eb, now = this tree, with the runtime's check of signed and sealed "
    "kits; the same counts come back run after run, unlike times on a shared "
    "machine):",
    "",
    "| phase | tclsh8.6 hello.tcl | kit before: none / zlib / lzma | "
    "kit now: none / zlib / lzma |",
    "|---|---|---|---|",
    "| dynamic loader and libc start-up, before main | 0.77 | 0.17 | 0.17 |",
    "| Tcl_CreateInterp | 1.99 | 1.88 | 1.88 |",
    "| mounting the index (229 records, one read) | — | 0.30 | 0.29 |",
    "| the check for a signature or a sealed kit's tag (none here) | — | — | 0.03 |",
    "| Larkspur_Init and the library variables | — | 0.06 | 0.06 |",
    "| Tcl_Init: init.tcl found, read, compiled and run | 3.55 | 3.06 / 3.49 / 6.09 | "
    "3.06 / 3.06 / 3.06 |",
    "| of which decoding init.tcl (24.8 KB) | — | 0 / 0.43 / 3.03 | 0 |",
    "| boot.tcl: read and run | — | 0.23 / 0.30 / 0.60 | 0.17 |",
    "| main.tcl, exit and Tcl_Main's own work | 0.26 | 0.26 / 0.26 / 0.27 | "
    "0.26 |",
    "| total | 6.57 | 5.96 / 6.46 / 9.36 | 5.92 / 5.92 / 5.93 |",
    "",
    "What changed: larkwrap stores init.tcl and boot.tcl uncompressed whatever the "
    "method (about 20 KiB more in a kit), since every start reads them before the "
    "application: inflating them cost 0.5 million instructions, decoding them from "
    "LZMA 3.4 million, more than the rest of Tcl's initialisation. boot.tcl loses the "
    "comments and blank lines between its commands (1,890 bytes to 657 for a hello "
    "kit), which every start read, converted and parsed, and sets ::larkspur::wrapped "
    "without a namespace eval, whose body was compiled at every start. For a kit that "
    "bundles no package and has no password, boot.tcl holds no package registration and no "
    "password script: what is left is setting argv and argv0, the library path and "
    "the package unknown handler that moves the library's module folders to the front "
    "at the first package request (0.17 million in all).",
    "",
    "What is left is Tcl's own work: creating the interpreter and reading, compiling "
    "and running init.tcl are the same code in the kit and in tclsh8.6 (4.9 of the "
    "kit's 5.9 million), and converting init.tcl from UTF-8 alone costs 0.55 million "
    "in both. A plain static Tcl shell over the same libtcl8.6.a, with no archive, "
    "counts 5.76 million and measures about 0.84 of tclsh8.6: tclsh8.6 pays for "
    "loading libtcl8.6.so (0.77 million instructions and its mappings), which no kit "
    "does, and the kits now sit 0.16 million (3 %) above that shell. About 30 % of "
    "either process's time is in the kernel (exec, page faults: 265 for a kit, 268 for "
    "tclsh8.6; 140 system calls against 169).",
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
        "1. A hello world as users make it, `larkwrap wrap hello.tcl -o kit` with its "
        "defaults (zlib) and with -method none and lzma, against tclsh8.6 running "
        "hello.tcl; then the synthetic kits of earlier runs (a copy of the runtime with "
        "an appended CRAP archive holding the Tcl library as lib/tcl, a one-line "
        "boot.tcl setting ::larkspur::wrapped and main.tcl printing hello, every entry "
        "with the one method), which larkwrap's boot.tcl and its choices do not reach. "
        "Whole processes, processor time of %d launches per sample." % FULL["launches"],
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
