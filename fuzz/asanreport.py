#!/usr/bin/env python3
"""Reads the sanitizer logs of a memcheck run and keeps what concerns the
runtime's own code.

    asanreport.py LOGDIR

Any invalid access or undefined behaviour counts, wherever it is. A leak
counts when its allocation stack passes through generic/ below main and
Larkspur_Startup: Tcl leaves objects behind when a script calls [exit] in
the middle of an evaluation, and those are not the runtime's. Exit status 1
when anything counts.
"""
import os
import re
import sys

FRAME = re.compile(r"^\s+#\d+ 0x[0-9a-f]+ in (\S+) (.*)$")
OUTER = {"main", "Larkspur_Startup"}


def leak_blocks(text):
    block = []
    for line in text.splitlines():
        if line.startswith(("Direct leak", "Indirect leak")):
            if block:
                yield block
            block = [line]
        elif block and line.strip():
            block.append(line)
        elif block:
            yield block
            block = []
    if block:
        yield block


def ours(block):
    for line in block[1:]:
        m = FRAME.match(line)
        if m and "/generic/" in m.group(2) and m.group(1) not in OUTER:
            return True
    return False


def main():
    logdir = sys.argv[1]
    findings = []
    for name in sorted(os.listdir(logdir)):
        with open(os.path.join(logdir, name), errors="replace") as f:
            text = f.read()
        for error in re.finditer(r"^(==\d+==ERROR: AddressSanitizer.*|.*runtime error:.*)$",
                                 text, re.M):
            findings.append("%s: %s\n%s" % (name, error.group(1), text[error.end():][:3000]))
        for block in leak_blocks(text):
            if ours(block):
                findings.append("%s: %s" % (name, "\n".join(block)))
    for finding in findings:
        print(finding, end="\n\n")
    print("memcheck: %d finding(s) in %d log(s)" % (len(findings), len(os.listdir(logdir))))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
