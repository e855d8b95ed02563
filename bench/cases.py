"""The benchmark groups: each method of Bench below makes its data and
measures the rows of one group, larkspur against the tool a user would pick
instead."""
import gzip as gzipmod
import hashlib
import lzma
import os
import random
import re
import shutil
import subprocess
import sys
import time
import zipfile
import zlib

import crapfile
from harness import (BENCH, ROOT, MiB, Failed, Harness, Row, Unavailable, log,
                     median_pair, pairs, parse_report, run, run_batch)

TCL_LIBRARY = "/usr/share/tcltk/tcl8.6"
TCLSH = "tclsh8.6"

# Sizes in bytes: big for the reads, sha1 and memory; lzma_random for the LZMA
# read of random bytes (slow to make); write and write_lzma for the writers.
# mount_runs: fresh processes per sample for each archive size of "mounts".
FULL = dict(big=64 * MiB, lzma_random=16 * MiB, write=8 * MiB, write_lzma=2 * MiB,
            mounts=(1000, 10000, 100000), mount_runs=(9, 3, 1), big_mount=1000000,
            rounds=7, slow_rounds=5, warmup=1, launches=50, gui_launches=10, small_entries=200,
            list_entries=1000000, kdf_costs=("interactive", "moderate", "sensitive"))
QUICK = dict(big=256 << 10, lzma_random=128 << 10, write=128 << 10, write_lzma=64 << 10,
             mounts=(100, 1000, 2000), mount_runs=(1, 1, 1), big_mount=5000, rounds=1,
             slow_rounds=1, warmup=0, launches=1, gui_launches=1, small_entries=20, list_entries=2000,
             kdf_costs=("interactive",))


# Start-up targets, ours / tclsh8.6, by the method of the kit's entries.
STARTUP_TARGETS = {"zlib": 0.90, "none": 0.85, "lzma": 1.0}


class Bench(Harness):
    """The groups in the order of the table, each a method that measures
    its rows; run_all runs them all."""

    # -- input data

    def text(self, size):
        """Text-like data: the Tcl library, then prose over its vocabulary
        with word frequencies as in natural language."""
        def make():
            lib = b""
            words = set()
            for d, _, files in sorted(os.walk(TCL_LIBRARY)):
                for f in sorted(files):
                    data = open(os.path.join(d, f), "rb").read()
                    if f.endswith((".tcl", ".tm")):
                        lib += data
                        words.update(re.findall(rb"[A-Za-z]{2,}", data))
            words = sorted(words)
            rng = random.Random(1)
            rng.shuffle(words)
            weights, acc = [], 0.0
            for i in range(len(words)):
                acc += 1.0 / (i + 1) ** 1.07
                weights.append(acc)
            blocks, total = [lib[:size]], min(len(lib), size)
            while total < size:
                picked = rng.choices(words, cum_weights=weights, k=100000)
                sentences, i = [], 0
                while i < len(picked):
                    n = rng.randint(4, 18)
                    s = b" ".join(picked[i:i + n])
                    sentences.append(s[:1].upper() + s[1:] + b".")
                    i += n
                block = b" ".join(sentences) + b"\n\n"
                blocks.append(block)
                total += len(block)
            return self.write_file(self.path("text-%d" % size), b"".join(blocks)[:size])
        return self.once(("text", size), make)

    def random_bytes(self, size):
        return self.once(("random", size), lambda: self.write_file(
            self.path("random-%d" % size), random.Random(2).randbytes(size)))

    def stored(self, source, method):
        """The stored bytes of an entry of SOURCE with METHOD, as a file."""
        def make():
            data = open(source, "rb").read()
            if method == "lzma":
                # A faster preset than the writer's: decoding costs about the same.
                stored = crapfile.lzma_props() + crapfile.lzma_stream(data, preset=1)
            else:
                stored = crapfile.compress(data, method)
            return self.write_file("%s.stored-%s" % (source, method), stored)
        return self.once(("stored", source, method), make)

    def archive(self, entries):
        """A CRAP archive of ENTRIES (name, source file, method)."""
        def make():
            path = self.path("archive-%d.crap" % len(self.cache))
            w = crapfile.Writer(path)
            for name, source, method in entries:
                w.add(name, open(source, "rb").read(), method,
                      stored=open(self.stored(source, method), "rb").read())
            w.close()
            return path
        return self.once(("archive", tuple(entries)), make)

    def gzip_file(self, source):
        """SOURCE as a .gz file around the very deflate stream of its entry."""
        def make():
            data = open(source, "rb").read()
            raw = open(self.stored(source, "zlib"), "rb").read()
            return self.write_file(source + ".gz", b"".join([
                b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", raw,
                zlib.crc32(data).to_bytes(4, "little"),
                (len(data) & 0xffffffff).to_bytes(4, "little")]))
        return self.once(("gz", source), make)

    def lzma_alone_file(self, source):
        """SOURCE as an .lzma file around the very stream of its entry: the
        header's size is "unknown", so xz reads to the end marker."""
        def make():
            stored = open(self.stored(source, "lzma"), "rb").read()
            return self.write_file(source + ".lzma", stored[:5] + b"\xff" * 8 + stored[5:])
        return self.once(("lzma", source), make)

    def kit(self, method, main=b"puts hello\n", extra=()):
        """A copy of the runtime with a CRAP archive holding the Tcl library
        (lib/tcl, its module folder tcl8 included), boot.tcl setting
        ::larkspur::wrapped, MAIN as main.tcl, and EXTRA entries (name, data,
        method, and optionally the stored bytes)."""
        def make():
            path = self.path("kit-%s-%d" % (method, len(self.cache)))
            # build/larkspur carries an archive of its own; kits start from
            # the runtime with nothing appended, as larkwrap's do.
            bare = os.path.join(os.path.dirname(self.larkspur), "larkspur-bare")
            runtime = bare if os.path.exists(bare) else self.larkspur
            w = crapfile.Writer(path, open(runtime, "rb").read())
            for d, _, files in sorted(os.walk(TCL_LIBRARY)):
                for f in sorted(files):
                    full = os.path.join(d, f)
                    name = "lib/tcl/" + os.path.relpath(full, TCL_LIBRARY)
                    w.add(name, open(full, "rb").read(), method)
            w.add("boot.tcl", b"namespace eval ::larkspur {variable wrapped 1}\n", method)
            w.add("main.tcl", main, method)
            for name, data, m, *stored in extra:
                w.add(name, data, m, stored=stored[0] if stored else None)
            w.close()
            os.chmod(path, 0o755)
            return path
        return self.once(("kit", method, main, tuple(e[0] for e in extra)), make)

    # -- probe

    def probe(self):
        data = open(self.text(20000), "rb").read()
        self.write_file(self.path("expected.txt"), data)
        crapfile.build(self.path("probe.crap"),
                       [(m + ".txt", data, m) for m in crapfile.METHODS])
        with zipfile.ZipFile(self.path("probe.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("zlib.txt", data)
        for key, value in self.ours("probe", self.tmp).items():
            self.features[key] = value if key.endswith((".note", ".version")) else value == "1"
        log("available: " + ", ".join(k for k, v in sorted(self.features.items()) if v is True))
        missing = [k for k, v in sorted(self.features.items()) if v is False]
        if missing:
            log("not available: " + ", ".join(missing))
        if not self.features.get("cpuclock"):
            log("cpuclock not loaded: in-runtime processor times in scheduler-tick steps")
        if not self.features.get("crap.none"):
            raise Failed("stored CRAP entries cannot be read: %s"
                         % self.features.get("crap.none.note", "no crapvfs::mount"))

    # -- 1. start-up

    def startup(self):
        hello = self.write_file(self.path("hello.tcl"), b"puts hello\n")
        for method in ("zlib", "none", "lzma"):
            def body(row, method=method):
                self.need("crap." + method)
                kit = self.kit(method)
                out = run([kit], cwd=self.tmp).stdout
                if out.strip() != "hello":
                    raise Failed("the %s kit printed %r, not hello" % (method, out[-200:]))
                n = self.cfg["launches"]
                row.ours, row.theirs = self.paired(
                    lambda: run_batch([kit], n, self.tmp),
                    lambda: run_batch([TCLSH, hello], n, self.tmp))
            self.measure(Row("1 start-up", "hello kit, %s entries / tclsh8.6 hello.tcl" % method,
                             target=("<=", STARTUP_TARGETS[method])), body)

    # -- 2-5. reading entries

    def verify_entry(self, archive, entry, source):
        r = self.ours("readentry", archive, entry, 65536, 1)
        data = open(source, "rb").read()
        if int(r["bytes"]) != len(data) or int(r["crc"]) != zlib.crc32(data):
            raise Failed("entry %s read back %s bytes, crc %s; expected %d, %d"
                         % (entry, r["bytes"], r["crc"], len(data), zlib.crc32(data)))

    def read_stored(self):
        size = self.cfg["big"]

        def body(row):
            self.need("crap.none")
            src = self.text(size)
            archive = self.archive([("text.none", src, "none")])
            self.verify_entry(archive, "text.none", src)
            r = self.ours("readpair", archive, "text.none", src, 65536, self.cfg["rounds"])
            row.ours, row.theirs = pairs(r["ours"]), pairs(r["theirs"])
        self.measure(Row("2 read stored", "%s stored entry / native file, same Tcl" % human(size),
                         kind="throughput", nbytes=size, target=(">=", 0.9)), body)

    def read_compressed(self):
        cases = [("zlib", "text", "gzip -dc", 0.9),
                 ("zlib", "random", "gzip -dc", 0.9),
                 ("lzma", "text", "xz --format=lzma -dc", 0.8),
                 ("lzma", "random", "xz --format=lzma -dc", 0.8)]
        for method, kind, tool, target in cases:
            size = self.cfg["lzma_random" if (method, kind) == ("lzma", "random") else "big"]

            def body(row, method=method, kind=kind, tool=tool, size=size):
                self.need("crap." + method)
                src = self.text(size) if kind == "text" else self.random_bytes(size)
                entry = "%s.%s" % (kind, method)
                archive = self.archive([(entry, src, method)])
                theirs = self.gzip_file(src) if method == "zlib" else self.lzma_alone_file(src)
                self.verify_entry(archive, entry, src)
                check = self.path("tool-output")
                self.tool(tool + ' "$1" > "$2"', theirs, check)
                if not same_file(check, src):
                    raise Failed("%s did not reproduce the data" % tool)
                os.unlink(check)
                row.ours, row.theirs = self.paired(
                    lambda: pairs(self.ours("readentry", archive, entry, 65536, 0)["seconds"])[0],
                    lambda: self.tool(tool + ' "$1" > /dev/null', theirs),
                    rounds=self.cfg["rounds" if method == "zlib" else "slow_rounds"],
                    warmup=0)  # the two checks above warmed both sides
            group = "3 read deflate" if method == "zlib" else "4 read lzma"
            self.measure(Row(group, "%s %s entry / %s" % (human(size), kind, tool),
                             kind="throughput", nbytes=size, target=(">=", target)), body)

    def seek(self):
        size = self.cfg["big"]

        def body(row):
            self.need("crap.zlib")
            src = self.text(size)
            archive = self.archive([("text.zlib", src, "zlib")])
            r = self.ours("seekpair", archive, "text.zlib", src, 65536, self.cfg["rounds"])
            row.ours, row.theirs = pairs(r["ours"]), pairs(r["theirs"])
        self.measure(Row("5 seek deflate", "%s entry: seek end, seek middle, read 64 KiB / "
                         "one sequential read" % human(size), target=("<=", 1.2)), body)

    # -- 6. mounting

    def mount_archives(self, count):
        def make():
            names = ["d%03d/f%06d.txt" % (i // 100, i) for i in range(count)]
            crap = self.path("mount-%d.crap" % count)
            w = crapfile.Writer(crap)
            for i, name in enumerate(names):
                w.add(name, b"%d\n" % i)
            w.close()
            zpath = self.path("mount-%d.zip" % count)
            with zipfile.ZipFile(zpath, "w", zipfile.ZIP_STORED) as z:
                for i, name in enumerate(names):
                    z.writestr(zipfile.ZipInfo(name, (2023, 11, 14, 22, 13, 20)), b"%d\n" % i)
            return crap, zpath, names[0], names[-1]
        return self.once(("mount", count), make)

    def mount(self):
        """Mount time against Python's zipfile for both kinds; for CRAP also
        a million entries, its peak resident size, and the index's memory
        per entry beside zipfile's."""
        counts = self.cfg["mounts"]
        big = self.cfg["big_mount"]
        for kind, feature, label in (("crapvfs", "crap.none", "CRAP"),
                                     ("zvfs", "zvfs", "ZIP (zvfs)")):
            per_entry = {}
            memory = {}
            sizes = list(zip(counts, self.cfg["mount_runs"]))
            if kind == "crapvfs":
                sizes.append((big, 1))
            for count, runs in sizes:
                # Each sample: the median of RUNS fresh processes, each mounting
                # once as a kit does at start (a second mount would find memory
                # that the first has freed).
                def body(row, count=count, runs=runs, kind=kind, feature=feature,
                         memory=memory, per_entry=per_entry):
                    self.need(feature)
                    crap, zpath, first, last = self.mount_archives(count)
                    archive = crap if kind == "crapvfs" else zpath
                    reports = {"ours": [], "theirs": []}

                    def sample(side, task):
                        runs_done = [task() for _ in range(runs)]
                        reports[side] += runs_done
                        return median_pair([pairs(r["seconds"])[0] for r in runs_done])
                    row.ours, row.theirs = self.paired(
                        lambda: sample("ours", lambda: self.ours(
                            "mount", kind, archive, first, last)),
                        lambda: sample("theirs", lambda: self.theirs_py("zipmount", zpath)),
                        rounds=self.cfg["slow_rounds"])
                    per_entry[count] = [(c / count, w / count) for c, w in row.ours]
                    memory[count] = {side: [(int(r["peak_before"]), int(r["peak_after"]))
                                            for r in reps] for side, reps in reports.items()}
                target = None
                if count >= 1000000:
                    target = ("abs<=", 0.8)
                elif count >= 100000:
                    target = ("abs<=", 0.5)
                self.measure(Row("6 mount", "%s, %s entries / Python zipfile, same entries"
                                 % (label, format(count, ",")), target=target), body)
            pairs_to_scale = [(counts[-2], counts[-1])]
            if kind == "crapvfs":
                pairs_to_scale.append((counts[-1], big))
            for small, large in pairs_to_scale:
                def scale(row, small=small, large=large, per_entry=per_entry, feature=feature):
                    self.need(feature)
                    if small not in per_entry or large not in per_entry:
                        raise Failed("no mount times to compare")
                    row.ours, row.theirs = per_entry[large], per_entry[small]
                self.measure(Row("6 mount", "%s linearity: per entry at %s / at %s entries"
                                 % (label, format(large, ","), format(small, ",")),
                                 kind="scale", target=("<=", 1.5)), scale)
            if kind != "crapvfs":
                continue

            def peak(row, memory=memory):
                self.need("crap.none")
                if big not in memory:
                    raise Failed("no mount of %d entries" % big)
                row.ours = [after for _, after in memory[big]["ours"]]
                row.theirs = [after for _, after in memory[big]["theirs"]]
            self.measure(Row("6 mount", "CRAP, %s entries: peak RSS (VmHWM) / Python zipfile"
                             % format(big, ","), kind="memory",
                             target=("abs<=", 150 * 1024)), peak)
            for count in (counts[-2], counts[-1], big):
                def index_memory(row, count=count, memory=memory):
                    self.need("crap.none")
                    if count not in memory:
                        raise Failed("no mount of %d entries" % count)
                    for side in ("ours", "theirs"):
                        setattr(row, side, [(after - before) * 1024 / count
                                            for before, after in memory[count][side]])
                self.measure(Row("6 mount", "CRAP index memory per entry, %s entries / "
                                 "Python zipfile" % format(count, ","), kind="bytes"),
                             index_memory)

    # -- 7. writing

    def write(self):
        size = self.cfg["write"]

        def text():
            return self.text(size)

        def writer(kind, feature, tool, check, rounds, size_target, source):
            """A row for one writer: TOOL is a shell command line writing "$1"
            into "$2"; CHECK(output, source) checks what ours wrote."""
            def body(row):
                self.need(feature)
                src = source()
                # zip adds ".zip" to a name without one.
                suffix = {"zip": ".zip", "gzip": ".gz"}.get(kind, ".out")
                ours_out = self.path("ours-" + kind + suffix)
                theirs_out = self.path("theirs-" + kind + suffix)

                def ours():
                    if os.path.exists(ours_out):
                        os.unlink(ours_out)
                    return pairs(self.ours("write", kind, src, ours_out)["seconds"])[0]

                def theirs():
                    if os.path.exists(theirs_out):
                        os.unlink(theirs_out)
                    return self.tool(tool, src, theirs_out)
                ours()
                check(ours_out, src)
                row.ours, row.theirs = self.paired(ours, theirs, rounds=rounds)
                if size_target is not None:
                    mine, other = row.name.split(" / ")
                    srow = Row(row.group, "%s: size / %s" % (mine, other), kind="size",
                               target=("<=", size_target))
                    srow.ours = [self.written_size(kind, ours_out)]
                    srow.theirs = [os.path.getsize(theirs_out)]
                    self.rows.append(srow)
            return body

        slow = self.cfg["slow_rounds"]
        writers = [
            ("crapzlib", "crap.zlib.add", "crap zlib addfile / gzip -6",
             'gzip -6 -c "$1" > "$2"', self.check_crap, None, 1.02, text),
            ("craplzma", "crap.lzma.add", "crap lzma addfile / xz --format=lzma -6",
             'xz --format=lzma -6 -c "$1" > "$2"', self.check_crap, slow, 1.05,
             lambda: self.text(self.cfg["write_lzma"])),
            ("zip", "zip.add", "zip addfile / zip -6",
             'zip -q -6 "$2" "$1"', self.check_zip, None, 1.02, text),
            ("gzip", "gzip", "miniarc::gzip / gzip -6",
             'gzip -6 -c "$1" > "$2"', self.check_gzip, None, 1.02, text),
            ("gunzip", "gunzip", "miniarc::gunzip / gzip -dc",
             'gzip -dc "$1" > "$2"', self.check_gunzip, None, None,
             lambda: self.gz_of(text())),
        ]
        for kind, feature, name, tool, check, rounds, size_target, source in writers:
            n = self.cfg["write_lzma"] if kind == "craplzma" else size
            self.measure(Row("7 write", "%s %s" % (human(n), name), kind="throughput",
                             nbytes=n, target=(">=", 0.9)),
                         writer(kind, feature, tool, check, rounds, size_target, source))

        big = self.cfg["big"]

        def sha1(row):
            self.need("sha1")
            src = self.text(big)
            digest = hashlib.sha1(open(src, "rb").read()).hexdigest()

            def ours():
                r = self.ours("sha1", src)
                if r["digest"] != digest:
                    raise Failed("sha1 gave %s, expected %s" % (r["digest"], digest))
                return pairs(r["seconds"])[0]
            row.ours, row.theirs = self.paired(ours, lambda: self.tool('sha1sum "$1"', src))
        self.measure(Row("7 write", "%s sha1 (streamed from file) / sha1sum" % human(big),
                         kind="throughput", nbytes=big, target=(">=", 0.9)), sha1)

        def zlib_row(op, with_size):
            def body(row):
                self.need("zlib")
                src = text()
                data = open(src, "rb").read()
                if op == "compress":
                    inp, expected = src, None
                else:
                    inp = self.once(("zlibfmt", src), lambda: self.write_file(
                        src + ".zz", zlib.compress(data)))
                    expected = data
                out_size = len(data) if with_size else ""
                reps = 1  # after a warm-up in the same process

                def ours():
                    r = self.ours("zlib", op, inp, reps, out_size)
                    if expected is not None and (int(r["bytes"]) != len(expected)
                                                 or int(r["crc"]) != zlib.crc32(expected)):
                        raise Failed("zlib %s gave wrong data" % op)
                    return median_pair(pairs(r["times"]))

                def theirs():
                    return median_pair(pairs(self.theirs_py("zlib", op, inp, reps,
                                                            out_size)["times"]))
                row.ours, row.theirs = self.paired(ours, theirs, rounds=self.cfg["slow_rounds"])
            name = "%s zlib %s%s / Python zlib.%s" % (
                human(size), op, " (size given)" if with_size else "", op)
            self.measure(Row("7 write", name, kind="throughput", nbytes=size,
                             target=(">=", 0.9)), body)
        zlib_row("compress", False)
        zlib_row("decompress", False)
        zlib_row("decompress", True)

    def gz_of(self, source):
        def make():
            path = source + ".tool.gz"
            self.tool('gzip -6 -c "$1" > "$2"', source, path)
            return path
        return self.once(("toolgz", source), make)

    def written_size(self, kind, path):
        """Bytes of compressed data in what a writer produced."""
        if kind.startswith("crap"):
            return self.crap_entry(path)[1]
        if kind == "zip":
            with zipfile.ZipFile(path) as z:
                return z.infolist()[0].compress_size
        return os.path.getsize(path)

    def crap_entry(self, path):
        """(record, csize, stored bytes) of the one entry of a CRAP archive."""
        blob = open(path, "rb").read()
        record = blob[-512:-256]
        if record[:4] != b"FILE" or blob[-256:-252] != b"CRAP":
            raise Failed("written CRAP archive has no record")
        rec = crapfile.cf.parse_file_record(record)
        offset, csize = rec["offset"], rec["csize"]
        return record, csize, blob[offset:offset + csize]

    def check_crap(self, path, source):
        record, csize, stored = self.crap_entry(path)
        data = open(source, "rb").read()
        method = record[4:6]
        if method == crapfile.METHODS["zlib"]:
            got = zlib.decompressobj(-15).decompress(stored)
        elif method == crapfile.METHODS["lzma"]:
            filters = [{"id": lzma.FILTER_LZMA1, "lc": 3, "lp": 0, "pb": 2,
                        "dict_size": crapfile.LZMA_DICT_SIZE}]
            d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=filters)
            got = d.decompress(stored[5:], max_length=len(data))
        else:
            raise Failed("unexpected method %r" % method)
        if got != data:
            raise Failed("written %s entry does not decode to its source" % method.decode())

    def check_zip(self, path, source):
        with zipfile.ZipFile(path) as z:
            if z.read("data") != open(source, "rb").read():
                raise Failed("written ZIP entry differs from its source")

    def check_gzip(self, path, source):
        if gzipmod.open(path).read() != open(source, "rb").read():
            raise Failed("miniarc::gzip output does not expand to its source")

    def check_gunzip(self, path, source):
        if open(path, "rb").read() != gzipmod.open(source).read():
            raise Failed("miniarc::gunzip output differs")

    # -- 8. memory

    def memory(self):
        count = self.cfg["small_entries"]
        size = self.cfg["big"]

        def small_files():
            def make():
                text = open(self.text(count * 9000), "rb").read()
                folder = self.path("small")
                os.makedirs(folder, exist_ok=True)
                rng = random.Random(3)
                files, pos = [], 0
                for i in range(count):
                    n = rng.randint(1000, 8000)
                    name = "e%04d.txt" % i
                    self.write_file(os.path.join(folder, name), text[pos:pos + n])
                    files.append((name, text[pos:pos + n]))
                    pos += n
                return folder, files
            return self.once("small", make)

        def memkit():
            folder, files = small_files()
            src = self.text(size)
            extra = [("small/" + name, data, "lzma") for name, data in files]
            extra.append(("big.lzma", open(src, "rb").read(), "lzma",
                          open(self.stored(src, "lzma"), "rb").read()))
            extra.append(("peak.tcl", open(os.path.join(BENCH, "peak.tcl"), "rb").read(), "zlib"))
            main = open(os.path.join(BENCH, "memkit.tcl"), "rb").read()
            return self.kit("zlib", main=main, extra=tuple(extra))

        def peak(task, path, key, expected):
            """The kit's own peak resident size (VmHWM) in KiB."""
            report = parse_report(run([memkit(), task, path], cwd=self.tmp).stdout)
            got = report.get(key)
            if got != str(expected):
                raise Failed("%s %s gave %s %s, expected %s" % (task, path, key, got, expected))
            return int(report["peak"])

        def many(row):
            self.need("crap.lzma", "crap.zlib")
            folder, _ = small_files()
            row.ours, row.theirs = self.paired(
                lambda: peak("openmany", "/larkspurvfs/small", "open", count),
                lambda: peak("openmany", folder, "open", count),
                rounds=self.cfg["slow_rounds"])
        self.measure(Row("8 memory", "peak RSS, %d small LZMA entries open / native files"
                         % count, kind="memory"), many)

        def big(row):
            self.need("crap.lzma", "crap.zlib")
            row.ours, row.theirs = self.paired(
                lambda: peak("readone", "/larkspurvfs/big.lzma", "bytes", size),
                lambda: peak("readone", self.text(size), "bytes", size),
                rounds=self.cfg["slow_rounds"])
        self.measure(Row("8 memory", "peak RSS, reading a %s LZMA entry / native file"
                         % human(size), kind="memory"), big)

    # -- 9. larkwrap list

    def larkwrap_list(self):
        count = self.cfg["list_entries"]
        main = os.path.join(ROOT, "tools", "larkwrap", "main.tcl")

        def archive():
            def make():
                path = self.path("list-%d.crap" % count)
                w = crapfile.Writer(path)
                for i in range(count):
                    w.add("d%03d/f%07d.txt" % (i % 1000, i), b"")
                w.close()
                return path
            return self.once(("list", count), make)

        def check():
            path = archive()
            ours = run([self.larkspur, main, "list", path]).stdout
            theirs = run([sys.executable, os.path.join(BENCH, "theirs.py"), "crapls", path]).stdout
            if ours != theirs:
                raise Failed("larkwrap list and the Python reader disagree")

        samples = {}

        def sides():
            if "pairs" not in samples:
                check()
                path = archive()
                samples["pairs"] = self.paired(
                    lambda: self.peak_kib([self.larkspur, main, "list", path]),
                    lambda: self.peak_kib([sys.executable, os.path.join(BENCH, "theirs.py"),
                                           "crapls", path]),
                    rounds=self.cfg["slow_rounds"])
            return samples["pairs"]

        def timed(row):
            ours, theirs = sides()
            row.ours, row.theirs = [o[0] for o in ours], [t[0] for t in theirs]
        self.measure(Row("9 larkwrap", "list, %s entries / Python reading the records once, "
                         "same lines" % format(count, ","), target=("<=", 2.0)), timed)

        def memory(row):
            ours, theirs = sides()
            row.ours, row.theirs = [o[1] for o in ours], [t[1] for t in theirs]
        self.measure(Row("9 larkwrap", "list peak RSS, %s entries / the same Python reader"
                         % format(count, ","), kind="memory", target=("<=", 2.0)), memory)

    # -- 10. sealed entries

    def sealed(self):
        size = self.cfg["big"]
        for method in ("zlib", "none"):
            def read(row, method=method):
                self.need("crap." + method)
                src = self.text(size)
                entry = "text." + method
                archives = {}
                for sealed in (1, 0):
                    archives[sealed] = self.once(("sealarchive", method, sealed), lambda: (
                        self.ours("sealarchive", src, self.path("%s-%d.crap" % (entry, sealed)),
                                  entry, method, sealed),
                        self.path("%s-%d.crap" % (entry, sealed)))[1])
                r = self.ours("readsealed", archives[1], entry, 65536, 1)
                data = open(src, "rb").read()
                if int(r["bytes"]) != len(data) or int(r["crc"]) != zlib.crc32(data):
                    raise Failed("the sealed entry read back wrong")
                row.ours, row.theirs = self.paired(
                    lambda: pairs(self.ours("readsealed", archives[1], entry, 65536, 0)
                                  ["seconds"])[0],
                    lambda: pairs(self.ours("readentry", archives[0], entry, 65536, 0)
                                  ["seconds"])[0])
            self.measure(Row("10 sealed", "%s sealed %s entry / same entry unencrypted"
                             % (human(size), method), kind="throughput", nbytes=size,
                             target=(">=", 0.77)), read)

        larkwrap = os.path.join(os.path.dirname(os.path.abspath(self.larkspur)), "larkwrap")
        hello = self.write_file(self.path("hello.tcl"), b"puts hello\n")
        for cost in self.cfg["kdf_costs"]:
            def start(row, cost=cost):
                if not os.path.exists(larkwrap):
                    raise Unavailable("no larkwrap beside the runtime")
                plain = self.path("hello-plain")
                sealed = self.path("hello-sealed-" + cost)
                os.environ["LARKSPUR_PASSWORD"] = "bench"
                try:
                    run([larkwrap, "wrap", hello, "-o", plain])
                    run([larkwrap, "wrap", hello, "-o", sealed, "-encrypt", "-kdf-cost", cost])
                    if run([sealed]).stdout.strip() != "hello":
                        raise Failed("the sealed kit did not say hello")
                    slow = cost != "interactive"
                    row.ours, row.theirs = self.paired(
                        lambda: run_batch([sealed], 1, self.tmp),
                        lambda: run_batch([plain], 1, self.tmp),
                        rounds=3 if slow else self.cfg["rounds"], warmup=0 if slow else None)
                finally:
                    os.environ.pop("LARKSPUR_PASSWORD", None)
            target = ("abs<=", 0.25) if cost == "interactive" else None
            self.measure(Row("10 sealed", "hello kit sealed, -kdf-cost %s / unencrypted" % cost,
                             target=target), start)

    # -- 12. signed kits

    def signed(self):
        larkwrap = os.path.join(os.path.dirname(os.path.abspath(self.larkspur)), "larkwrap")
        hello = self.write_file(self.path("hello.tcl"), b"puts hello\n")

        def start(row):
            if not os.path.exists(larkwrap):
                raise Unavailable("no larkwrap beside the runtime")
            plain = self.path("hello-unsigned")
            signed = self.path("hello-signed")
            key = self.path("bench-key")
            for path in (key + ".key", key + ".pub"):
                if os.path.exists(path):
                    os.remove(path)
            run([larkwrap, "keygen", key])
            run([larkwrap, "wrap", hello, "-o", plain, "-mtime", "0"])
            run([larkwrap, "wrap", hello, "-o", signed, "-mtime", "0", "-sign", key + ".key"])
            if run([signed]).stdout.strip() != "hello":
                raise Failed("the signed kit did not say hello")
            run([larkwrap, "verify", signed, "-key", key + ".pub"])
            n = self.cfg["launches"]
            row.ours, row.theirs = self.paired(
                lambda: run_batch([signed], n, self.tmp),
                lambda: run_batch([plain], n, self.tmp))
            row.note = "kit of %.1f MiB" % (os.path.getsize(signed) / MiB)
        self.measure(Row("12 signed", "hello kit signed / same kit unsigned",
                         target=("<=", 1.10)), start)

    # -- 11. GUI kits

    def display(self):
        """An X display for the GUI rows: the user's, or an Xvfb of our own."""
        def make():
            if os.environ.get("DISPLAY"):
                return os.environ["DISPLAY"]
            if not shutil.which("Xvfb"):
                return None
            for n in range(91, 160):
                if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
                    continue
                p = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "800x600x24",
                                      "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                for _ in range(100):
                    if os.path.exists("/tmp/.X11-unix/X%d" % n):
                        self.xvfb = p
                        return ":%d" % n
                    time.sleep(0.05)
                p.kill()
                p.wait()
            return None
        return self.once("display", make)

    def gui_kit(self, shared=False):
        """The csvview example wrapped by larkwrap (Tk and csv bundled): with
        Tk linked into larkspur-tk, or SHARED, with the console runtime and
        Tk's shared library in the kit."""
        def make():
            larkwrap = os.path.join(os.path.dirname(self.larkspur), "larkwrap")
            if not os.path.exists(larkwrap):
                raise Unavailable("no larkwrap beside the runtime")
            kit = self.path("csvview-shared" if shared else "csvview")
            extra = ["-runtime", self.larkspur] if shared else []
            r = subprocess.run([larkwrap, "wrap", os.path.join(ROOT, "examples", "csvview"),
                                "-o", kit] + extra, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if r.returncode != 0:
                raise Failed("larkwrap wrap csvview: %s" % r.stderr.decode(errors="replace")[-300:])
            return kit
        return self.once(("gui_kit", shared), make)

    def gui(self):
        script = os.path.join(ROOT, "examples", "csvview", "main.tcl")

        def startup(row, shared=False):
            if not shutil.which("wish8.6"):
                raise Unavailable("no wish8.6")
            display = self.display()
            if display is None:
                raise Unavailable("no display and no Xvfb")
            kit = self.gui_kit(shared)
            saved = os.environ.get("DISPLAY")
            os.environ["DISPLAY"] = display
            try:
                out = run([kit, "--report", "--quit-after", "0"], cwd=self.tmp).stdout
                if "rows 8" not in out:
                    raise Failed("the csvview kit reported %r" % out[-200:])
                n = self.cfg["gui_launches"]
                row.ours, row.theirs = self.paired(
                    lambda: run_batch([kit, "--quit-after", "0"], n, self.tmp),
                    lambda: run_batch(["wish8.6", script, "--quit-after", "0"], n, self.tmp))
            finally:
                if saved is None:
                    del os.environ["DISPLAY"]
                else:
                    os.environ["DISPLAY"] = saved
        self.measure(Row("11 GUI kit", "csvview kit (larkspur-tk) to its first update / "
                         "wish8.6 main.tcl", target=("<=", 1.0)), startup)
        self.measure(Row("11 GUI kit", "csvview kit (libtk8.6.so in the kit) to its first "
                         "update / wish8.6 main.tcl"), lambda row: startup(row, shared=True))

        def installed(paths):
            total = 0
            for p in paths:
                if os.path.isdir(p):
                    for d, _, files in os.walk(p):
                        total += sum(os.path.getsize(os.path.join(d, f)) for f in files)
                elif os.path.exists(p):
                    total += os.path.getsize(os.path.realpath(p))
            return total

        libs = "/usr/lib/" + multiarch()
        tcl_files = [TCL_LIBRARY, libs + "/libtcl8.6.so", "/usr/bin/tclsh8.6"]
        tk_files = ["/usr/share/tcltk/tk8.6", libs + "/libtk8.6.so", "/usr/bin/wish8.6",
                    "/usr/share/tcltk/tcllib1.21/csv", os.path.dirname(script)]

        for shared, label in ((False, "larkspur-tk"), (True, "libtk8.6.so in the kit")):
            def gui_size(row, shared=shared):
                row.ours = [os.path.getsize(self.gui_kit(shared))]
                row.theirs = [installed(tcl_files + tk_files)]
            self.measure(Row("11 GUI kit", "csvview kit (%s): size / the Tcl, Tk, csv and app "
                             "files wish8.6 runs it from" % label, kind="size"), gui_size)

        def runtime_size(row):
            row.ours = [os.path.getsize(self.larkspur)]
            row.theirs = [installed(tcl_files)]
        self.measure(Row("11 GUI kit", "build/larkspur (with its library): size / "
                         "tclsh8.6, libtcl8.6.so and the Tcl library", kind="size"), runtime_size)

    # -- all

    def run_all(self):
        self.probe()
        try:
            for part in (self.startup, self.read_stored, self.read_compressed, self.seek,
                         self.mount, self.write, self.memory, self.larkwrap_list,
                         self.sealed, self.gui, self.signed):
                part()
        finally:
            if getattr(self, "xvfb", None):
                self.xvfb.kill()
                self.xvfb.wait()

def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(MiB), fb.read(MiB)
            if x != y:
                return False
            if not x:
                return True


def multiarch():
    """Debian's multiarch triplet of this machine (x86_64-linux-gnu, ...),
    the folder under /usr/lib that holds its shared libraries."""
    for cmd in (["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], ["gcc", "-print-multiarch"]):
        try:
            triplet = subprocess.run(cmd, capture_output=True, text=True).stdout.strip()
        except OSError:
            continue
        if triplet:
            return triplet
    return ""


def human(size):
    if size >= MiB:
        return "%d MiB" % (size // MiB)
    return "%d KiB" % (size // 1024)
