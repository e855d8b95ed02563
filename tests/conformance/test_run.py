#!/usr/bin/env python3
"""Checks the conformance harness (run.py) against fake interpreters that
print what tcltest prints, so that its hang handling and its comparison with
the list of expected differences are known to work before Tcl's suite
relies on them."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402

# A stand-in for tclsh, the runtime and the kit made of the driver. The
# "test file" lists cases, one per line: NAME TCLSH DISK MOUNT ?KIT?, each
# status passed, failed, skipped, hang or crash (a missing KIT is TCLSH's).
# The way is told by the program's name and by the archive argument; the
# kit gets the driver's arguments without the driver.
FAKE = textwrap.dedent('''\
    #!/usr/bin/env python3
    import os, sys, time
    program = os.path.basename(sys.argv[0])
    if program == "driverkit":
        test_file, tmp, skip = sys.argv[1:4]
        column = 4
    else:
        test_file, tmp, skip = sys.argv[2:5]
        column = 1 if program == "faketclsh" else 3 if len(sys.argv) > 5 else 2
    path = os.path.join(os.environ["FAKE_TESTS"], os.path.basename(test_file))
    skipped = skip.replace("{", " ").replace("}", " ").split()
    for line in open(path):
        words = line.split()
        name, status = words[0], words[column] if column < len(words) else words[1]
        if name in skipped:
            continue
        print("---- %s start" % name, flush=True)
        if status == "hang":
            time.sleep(60)
        if status == "crash":
            sys.exit(3)
        print({"passed": "++++ %s PASSED", "skipped": "++++ %s SKIPPED: unix",
               "failed": "==== %s FAILED"}[status] % name, flush=True)
    print("==== conformance-driver end", flush=True)
''')

# larkwrap's stand-in: "wrap DRIVER -o OUT" makes OUT the fake kit.
FAKE_WRAP = textwrap.dedent('''\
    #!/usr/bin/env python3
    import os, shutil, sys
    out = sys.argv[sys.argv.index("-o") + 1]
    shutil.copy(os.path.join(os.path.dirname(sys.argv[0]), "fakelarkspur"), out)
''')


class Harness(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.tests = os.path.join(self.root, "src", "tests")
        os.makedirs(self.tests)
        for name, text in (("faketclsh", FAKE), ("fakelarkspur", FAKE),
                           ("larkwrap", FAKE_WRAP)):
            path = os.path.join(self.root, name)
            with open(path, "w") as fh:
                fh.write(text)
            os.chmod(path, 0o755)
        os.environ["FAKE_TESTS"] = self.tests
        self.expected = os.path.join(self.root, "expected.txt")

    def tearDown(self):
        self.dir.cleanup()

    def write_test(self, name, cases):
        with open(os.path.join(self.tests, name), "w") as fh:
            fh.write(textwrap.dedent(cases))

    def run_harness(self, *extra):
        proc = subprocess.run(
            [sys.executable, os.path.join(HERE, "run.py"), "--source",
             os.path.join(self.root, "src"), "--tclsh", os.path.join(self.root, "faketclsh"),
             "--larkspur", os.path.join(self.root, "fakelarkspur"), "--work",
             os.path.join(self.root, "work"), "--expected", self.expected, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return proc.returncode, proc.stdout

    def test_hung_and_crashed_cases_are_skipped_in_later_tries(self):
        self.write_test("a.test", """\
            a-1 passed passed passed
            a-2 passed passed hang
            a-3 passed passed crash
            a-4 passed passed passed
            a-4 passed passed failed
        """)
        saved = run.IDLE_SECONDS
        run.IDLE_SECONDS = 1
        try:
            args = type("Args", (), {"work": os.path.join(self.root, "work"),
                                     "source": os.path.join(self.root, "src"),
                                     "larkspur": os.path.join(self.root, "fakelarkspur"),
                                     "tclsh": os.path.join(self.root, "faketclsh")})
            runner = run.Runner(args)
            os.makedirs(os.path.join(runner.work, "mount"))
            results, notes = runner.run_file("mount", "a.test")
        finally:
            run.IDLE_SECONDS = saved
        self.assertEqual(results, {"a-1": "passed", "a-2": "timeout", "a-3": "crashed",
                                   "a-4": "passed", "a-4#2": "failed"})
        self.assertEqual(notes, ["a-2 timeout", "a-3 crashed"])

    def test_list_decides_the_outcome(self):
        self.write_test("a.test", """\
            a-1 passed passed passed
            a-2 passed failed failed
            a-3 passed passed skipped
        """)
        code, out = self.run_harness("--update", "a.test")
        self.assertEqual(code, 0, out)
        with open(self.expected) as fh:
            text = fh.read()
        self.assertIn("reason: " + run.UNCLASSIFIED, text)
        self.assertIn("a-2", text)
        self.assertIn("a-3", text)
        # Entries without a reason fail the run.
        code, out = self.run_harness("a.test")
        self.assertEqual(code, 1, out)
        self.assertIn("no reason yet", out)

        with open(self.expected, "w") as fh:
            fh.write("reason: differs on purpose\n"
                     "a.test a-2 passed failed failed passed\n"
                     "a.test a-3 passed passed skipped passed\n"
                     "a.test a-9 passed failed passed passed\n")
        code, out = self.run_harness("a.test")
        self.assertEqual(code, 0, out)
        self.assertIn("1 listed but gone", out)

        # A difference in another status, or in another way, is new.
        self.write_test("a.test", """\
            a-1 passed passed passed failed
            a-2 passed failed skipped
            a-3 passed skipped skipped
        """)
        code, out = self.run_harness("a.test")
        self.assertEqual(code, 1, out)
        self.assertIn("3 new", out)
        self.assertIn("kit   a.test                   a-1", out)

        # The update keeps the reason of the cases that still differ.
        code, out = self.run_harness("--update", "a.test")
        self.assertEqual(code, 0, out)
        groups = run.read_expected(self.expected)
        self.assertEqual(groups, [("differs on purpose",
                                   [("a.test", "a-2", "passed", "failed", "skipped", "passed"),
                                    ("a.test", "a-3", "passed", "skipped", "skipped", "passed")]),
                                  (run.UNCLASSIFIED,
                                   [("a.test", "a-1", "passed", "passed", "passed", "failed")])])

    def test_reference_must_run_through(self):
        self.write_test("a.test", "a-1 crash passed passed\n")
        code, out = self.run_harness("a.test")
        self.assertEqual(code, 1, out)
        self.assertIn("did not run these files through", out)


if __name__ == "__main__":
    unittest.main()
