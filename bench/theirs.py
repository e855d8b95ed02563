"""The Python side of the benchmarks, run by bench/run as
    python3 bench/theirs.py TASK ARG...
Prints "key value" lines like bench/ours.tcl; times in seconds, work only."""
import sys
import time
import zipfile
import zlib


def task_zipmount(archive, reps):
    """Reads the central directory of ARCHIVE (what zipfile does on open),
    REPS times after a warm-up."""
    times = []
    for i in range(-1, int(reps)):
        t0 = time.perf_counter()
        with zipfile.ZipFile(archive) as z:
            count = len(z.infolist())
        if i >= 0:
            times.append(time.perf_counter() - t0)
    print("times", " ".join("%.9f" % t for t in times))
    print("entries", count)


def task_zlib(op, src, reps, size=""):
    with open(src, "rb") as f:
        data = f.read()
    times = []
    for i in range(-1, int(reps)):
        t0 = time.perf_counter()
        if op == "compress":
            out = zlib.compress(data)
        elif size:
            out = zlib.decompress(data, bufsize=int(size))
        else:
            out = zlib.decompress(data)
        if i >= 0:
            times.append(time.perf_counter() - t0)
    print("times", " ".join("%.9f" % t for t in times))
    print("bytes", len(out))
    print("crc", zlib.crc32(out))


if __name__ == "__main__":
    globals()["task_" + sys.argv[1]](*sys.argv[2:])
