"""The Python side of the benchmarks, run by bench/run as
    python3 bench/theirs.py TASK ARG...
Prints "key value" lines like bench/ours.tcl: times of the work only, as
pairs "cpu wall" in seconds."""
import sys
import time
import zipfile
import zlib


def now():
    return time.process_time(), time.perf_counter()


def seconds(t0):
    cpu, wall = time.process_time(), time.perf_counter()
    return [cpu - t0[0], wall - t0[1]]


def show(times):
    return " ".join("%.9f" % t for t in times)


def peak_kib():
    """This process's peak resident size so far (VmHWM) in KiB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def task_zipmount(archive):
    """Reads the central directory of ARCHIVE once, as opening it does;
    also the peak resident size before and after."""
    before = peak_kib()
    t0 = now()
    with zipfile.ZipFile(archive) as z:
        t = seconds(t0)
        after = peak_kib()
        count = len(z.infolist())
    print("seconds", show(t))
    print("entries", count)
    print("peak_before", before)
    print("peak_after", after)


def task_zlib(op, src, reps, size=""):
    with open(src, "rb") as f:
        data = f.read()
    times = []
    for i in range(-1, int(reps)):
        t0 = now()
        if op == "compress":
            out = zlib.compress(data)
        elif size:
            out = zlib.decompress(data, bufsize=int(size))
        else:
            out = zlib.decompress(data)
        if i >= 0:
            times += seconds(t0)
    print("times", show(times))
    print("bytes", len(out))
    print("crc", zlib.crc32(out))


def task_crapls(archive):
    """Prints the lines of `larkwrap list` for ARCHIVE, an archive whose
    central header is its last record (as crapfile.Writer makes them),
    reading the file records once, a block at a time."""
    out = sys.stdout.buffer
    methods = {b"Z": "zlib", b"L": "lzma"}
    with open(archive, "rb") as f:
        f.seek(-256, 2)
        central = f.read(256)
        end = f.tell() - 256
        first = int(central[6:18].split(b"\0")[0])
        f.seek(first)
        left = end - first
        while left > 0:
            block = f.read(min(left, 256 * 4096))
            left -= len(block)
            lines = []
            for at in range(0, len(block), 256):
                r = block[at:at + 256]
                core, encrypted = r[170:171] == b"C", r[171:172] == b"E"
                flags = ",".join(n for n, on in (("core", core), ("encrypted", encrypted)) if on)
                lines.append("%-4s %10d %10d %-15s %s\n" % (
                    methods.get(r[4:5], "none"), int(r[134:146].split(b"\0")[0]),
                    int(r[146:158].split(b"\0")[0]), flags or "-",
                    r[6:134].split(b"\0")[0].decode()))
            out.write("".join(lines).encode())


if __name__ == "__main__":
    globals()["task_" + sys.argv[1]](*sys.argv[2:])
