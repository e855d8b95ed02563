#!/usr/bin/env python3
"""Reads apt's source lists; tells whether a deb-src entry is configured
(--has-deb-src, exit 0 when one is) or prints deb822 stanzas with
Types: deb-src that mirror the enabled Debian "deb" entries (--write).

Only entries whose suites belong to this system's release (its codename,
alone or with a suffix such as "-updates") are mirrored: third-party
repositories seldom publish sources, and an entry without them would make
apt-get update fail.
"""

import glob
import os
import sys

APT = "/etc/apt"


def codename():
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            for line in f:
                key, _, value = line.strip().partition("=")
                if key == "VERSION_CODENAME":
                    return value.strip('"')
    except OSError:
        pass
    return ""


def deb822_stanzas(path):
    """Yields one dict per stanza, keys lower-cased, continuation lines joined."""
    stanza, key = {}, None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith("#"):
                continue
            if not line.strip():
                if stanza:
                    yield stanza
                stanza, key = {}, None
            elif line[0] in " \t" and key:
                stanza[key] += "\n" + line.strip()
            else:
                key, _, value = line.partition(":")
                key = key.strip().lower()
                stanza[key] = value.strip()
    if stanza:
        yield stanza


def one_line_entries(path):
    """Yields the entries of a one-line style .list file as stanza dicts."""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            words = raw.split("#", 1)[0].split()
            if len(words) < 3:
                continue
            options = {}
            if words[1].startswith("["):
                end = next(i for i, w in enumerate(words) if w.endswith("]"))
                for opt in " ".join(words[1:end + 1]).strip("[]").split():
                    k, _, v = opt.partition("=")
                    options[k.lower()] = v
                words = [words[0]] + words[end + 1:]
            stanza = {"types": words[0], "uris": words[1], "suites": words[2],
                      "components": " ".join(words[3:])}
            if "signed-by" in options:
                stanza["signed-by"] = options["signed-by"]
            yield stanza


def entries():
    lists = [os.path.join(APT, "sources.list")]
    lists += sorted(glob.glob(os.path.join(APT, "sources.list.d", "*.list")))
    for path in lists:
        if os.path.isfile(path):
            yield from one_line_entries(path)
    for path in sorted(glob.glob(os.path.join(APT, "sources.list.d", "*.sources"))):
        yield from deb822_stanzas(path)


def enabled(stanza):
    return stanza.get("enabled", "yes").lower() not in ("no", "false", "0")


def main():
    if sys.argv[1:] == ["--has-deb-src"]:
        found = any(enabled(s) and "deb-src" in s.get("types", "").split()
                    for s in entries())
        return 0 if found else 1
    if sys.argv[1:] != ["--write"]:
        print(__doc__, file=sys.stderr)
        return 2
    release = codename()
    out = []
    for s in entries():
        if not enabled(s) or "deb" not in s.get("types", "").split():
            continue
        suites = [x for x in s.get("suites", "").split()
                  if release and (x == release or x.startswith(release + "-"))]
        if not suites:
            continue
        stanza = ["Types: deb-src", "URIs: " + s["uris"], "Suites: " + " ".join(suites),
                  "Components: " + s.get("components", "main")]
        if "signed-by" in s:
            stanza.append("Signed-By: " + s["signed-by"].replace("\n", "\n "))
        out.append("\n".join(stanza))
    if not out:
        print("no Debian entry to mirror in " + APT, file=sys.stderr)
        return 1
    print("# Source entries for fetching Tcl's test suite (tests/conformance).")
    print("\n\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
