"""The Python side of the benchmarks, run by bench/run as
    python3 bench/theirs.py TASK ARG...
Prints "key value" lines like bench/ours.tcl: times of the work only, as
pairs "cpu wall" in seconds."""
import os
import sys
import time
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "tools"))
import crapformat as cf  # noqa: E402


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
    size = cf.RECORD_SIZE
    # Slices of the fields, so that a million records stay cheap to read.
    fields = {key: slice(at, at + width) for key, (at, width) in cf.FILE_FIELDS.items()}
    with open(archive, "rb") as f:
        f.seek(-size, 2)
        central = f.read(size)
        end = f.tell() - size
        first = cf.parse_central(central)["offset"]
        f.seek(first)
        left = end - first
        while left > 0:
            block = f.read(min(left, size * 4096))
            left -= len(block)
            lines = []
            for at in range(0, len(block), size):
                r = block[at:at + size]
                core = r[fields["corefile"]] == b"C"
                encrypted = r[fields["encrypted"]] == b"E"
                flags = ",".join(n for n, on in (("core", core), ("encrypted", encrypted)) if on)
                lines.append("%-4s %10d %10d %-15s %s\n" % (
                    cf.method_name(r[fields["method"]]), cf.number(r[fields["size"]]),
                    cf.number(r[fields["csize"]]), flags or "-",
                    cf.text(r[fields["name"]]).decode()))
            out.write("".join(lines).encode())


if __name__ == "__main__":
    globals()["task_" + sys.argv[1]](*sys.argv[2:])
