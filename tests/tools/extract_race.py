#!/usr/bin/env python3
"""Race a folder swap against `larkwrap extract`.

Usage:
    extract_race.py LARKWRAP ARCHIVE WORKDIR RUNS ?sub|dir?

ARCHIVE holds its files under "sub/". For each run, a fresh WORKDIR/out
is made with a real "sub" folder in it and `LARKWRAP extract ARCHIVE
WORKDIR/out` starts. As soon as the first file shows in sub (so after
every check extract makes before writing), sub (or, with "dir", out
itself) is swapped for a symbolic link to WORKDIR/outside (holding an
empty "sub" for the "dir" case). Prints one line per run: the exit status of
extract, the number of files that ended up in WORKDIR/outside (which must
stay 0) and whether the swap came before extract ended.
"""

import os
import shutil
import subprocess
import sys


def count_files(folder):
    return sum(len(files) for _, _, files in os.walk(folder))


def main():
    larkwrap, archive, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    swap_dir = len(sys.argv) > 5 and sys.argv[5] == "dir"
    out = os.path.join(work, "out")
    outside = os.path.join(work, "outside")
    sub = os.path.join(out, "sub")
    for _ in range(runs):
        if os.path.islink(out):
            os.unlink(out)
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)
        os.makedirs(sub)
        os.makedirs(os.path.join(outside, "sub") if swap_dir else outside)
        shutil.rmtree(out + ".real", ignore_errors=True)
        victim = out if swap_dir else sub
        child = subprocess.Popen([larkwrap, "extract", archive, out],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        swapped = False
        while child.poll() is None and not swapped:
            try:
                if os.listdir(sub):
                    # rename() makes each step atomic: "sub" is always
                    # either the real folder or the link.
                    os.rename(victim, victim + ".real")
                    os.symlink(outside, victim + ".link")
                    os.rename(victim + ".link", victim)
                    swapped = True
            except OSError:
                pass
        child.wait()
        print(child.returncode, count_files(outside), "swapped" if swapped else "late")


if __name__ == "__main__":
    main()
