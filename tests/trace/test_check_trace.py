#!/usr/bin/env python3
"""check_trace.py on small made-up traces: a setup run's and an update's
that keep every rule pass, and each variant that breaks one rule fails with
the line that names it. Includes strace's split lines (a call interrupted by
another process's) and the Wine server's dosdevices names."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TC = "cache/toolchain/llvm-mingw-20261202-ucrt-x86_64-trim1"
INSTALLED = ("update", "--no-folder-flush", "--expect-backups", "--swapped", "GRIMHOLLOW.exe,setup")


def moved(src, dst, pid=100, folder=True):
    """Lines of a durable move: the source flushed, moved, its folder flushed."""
    lines = [f"{pid} fsync(5<R/{src}>) = 0", f'{pid} rename("R/{src}", "R/{dst}") = 0']
    if folder:
        lines.append(f"{pid} fsync(5<R/{os.path.dirname(dst)}>) = 0")
    return lines


def setup_trace():
    t = []
    t += moved(f"{TC}.zip.part", f"{TC}.zip")
    t += [f"100 fsync(6<R/{TC}.tmp/bin/clang.exe>) = 0", f"100 fsync(5<R/{TC}.tmp/bin>) = 0"]
    t += moved(f"{TC}.tmp/.grimhollow-toolchain.tmp", f"{TC}.tmp/.grimhollow-toolchain")
    t += moved(f"{TC}.tmp", TC)
    t += ['100 rename("R/cache/obj/ab.o.100.tmp", "R/cache/obj/ab.o") = 0']
    t += moved("game/data/duskmire.ghd.part", "game/data/duskmire.ghd", folder=False)
    for f, tmp in [("game/data/files/1ST_READ.BIN", ".new"), ("game/duskmire.exe", ".new"),
                   ("game/data/disc_image.txt", ".tmp"), ("game/duskmire.ini", ".tmp")]:
        t += moved(f + tmp, f)
    t += moved("game/build.json.tmp", "game/build.json")
    return t


def update_trace():
    return [
        "100 fsync(3<R/update/backup/game/build.json>) = 0",
        "100 fsync(3<R/update/backup/unfinished.tmp>) = 0",
        '200 rename("R/update/backup/unfinished.tmp", "/p/dosdevices/z:R/update/backup/unfinished" <unfinished ...>',
        "100 fsync(3<R/elsewhere>) = 0",
        "200 <... rename resumed>) = 0",
        "100 fsync(3<R/game/build.json.restore>) = 0",
        '200 rename("R/game/build.json.restore", "/p/dosdevices/z:R/game/build.json") = 0',
        '200 unlink("R/update/backup/unfinished") = 0',
        "100 fsync(3<R/update/result.txt.tmp>) = 0",
        '200 renameat2(AT_FDCWD, "R/update/result.txt.tmp", AT_FDCWD, "R/update/result.txt", RENAME_NOREPLACE) = 0',
    ]


def installed_trace():
    """An update that installs: a file copied in beside its name and moved
    over it, a folder moved in whole, each flushed in place, then the
    journal removed."""
    return [
        "100 fsync(3<R/update/backup/game/build.json>) = 0",
        "100 fsync(3<R/update/backup/unfinished.tmp>) = 0",
        '200 rename("R/update/backup/unfinished.tmp", "/p/dosdevices/z:R/update/backup/unfinished") = 0',
        "100 fsync(3<R/GRIMHOLLOW.exe.new>) = 0",
        '200 rename("R/GRIMHOLLOW.exe.new", "/p/dosdevices/z:R/GRIMHOLLOW.exe") = 0',
        '200 rename("R/update/staging/setup", "/p/dosdevices/z:R/setup") = 0',
        "100 fsync(3<R/GRIMHOLLOW.exe>) = 0",
        "100 fsync(3<R/setup/expected.json>) = 0",
        "100 fsync(3<R/setup/bin/tool.exe>) = 0",
        '200 unlink("R/update/backup/unfinished") = 0',
        "100 fsync(3<R/update/result.txt.tmp>) = 0",
        '200 rename("R/update/result.txt.tmp", "R/update/result.txt") = 0',
    ]


def without(lines, part):
    return [l for l in lines if part not in l]


def swap(lines, a, b):
    """Lines a and b (by a part of each) trade places."""
    i = next(n for n, l in enumerate(lines) if a in l)
    j = next(n for n, l in enumerate(lines) if b in l)
    lines = list(lines)
    lines[i], lines[j] = lines[j], lines[i]
    return lines


class CheckTrace(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self.tmp.name)
        for f in [f"{TC}/bin/clang.exe", f"{TC}/.grimhollow-toolchain", "update/backup/game/build.json",
                  "GRIMHOLLOW.exe", "setup/expected.json", "setup/bin/tool.exe"]:
            os.makedirs(os.path.join(self.root, os.path.dirname(f)), exist_ok=True)
            open(os.path.join(self.root, f), "w").close()

    def tearDown(self):
        self.tmp.cleanup()

    def run_check(self, kind, lines, *extra):
        log = os.path.join(self.root, "trace.txt")
        with open(log, "w") as f:
            f.write("\n".join(lines).replace("R/", self.root + "/") + "\n")
        r = subprocess.run([sys.executable, os.path.join(HERE, "check_trace.py"), kind, log, "--root", self.root,
                            *extra], capture_output=True, text=True)
        return r.returncode, r.stdout

    def test_runs_that_keep_the_order_pass(self):
        code, out = self.run_check("setup", setup_trace(), "--downloaded")
        self.assertEqual(code, 0, out)
        code, out = self.run_check("update", update_trace(), "--no-folder-flush", "--expect-backups",
                                   "--expect-restores", "1")
        self.assertEqual(code, 0, out)
        code, out = self.run_check(INSTALLED[0], installed_trace(), *INSTALLED[1:])
        self.assertEqual(code, 0, out)

    def test_each_broken_rule_is_named(self):
        s, u, i = setup_trace(), update_trace(), installed_trace()
        upd = ("update", "--no-folder-flush", "--expect-backups", "--expect-restores", "1")
        cases = [
            ("build.json not flushed", ("setup",), without(s, "fsync(5<R/game/build.json.tmp>)"),
             "game/build.json: game/build.json.tmp is not flushed before its move"),
            ("build.json before the game", ("setup",), swap(s, '"R/game/duskmire.exe.new"', '"R/game/build.json.tmp"'),
             "game/build.json is moved into place before game/duskmire.exe"),
            ("pack's folder never flushed before build.json", ("setup",), without(s, "fsync(5<R/game/data>)"),
             "before the folder of game/data/duskmire.ghd is flushed"),
            ("folder not flushed after the move", ("setup",), without(s, "fsync(5<R/game/data/files>)"),
             "game/data/files/1ST_READ.BIN: its folder game/data/files is not flushed after the move"),
            ("unpacked file after the marker", ("setup",), swap(s, "tmp/bin/clang.exe>", '.grimhollow-toolchain.tmp", "'),
             f"{TC}.tmp/bin/clang.exe is not flushed before the compiler's marker"),
            ("object cache flushed", ("setup",), s + ["100 fsync(5<R/cache/obj/ab.o>) = 0"],
             "cache/obj is flushed, though it is rebuilt when lost"),
            ("a failed flush", ("setup",),
             [l.replace("fsync(5<R/game/duskmire.exe.new>) = 0", "fsync(5<R/game/duskmire.exe.new>) = -1 EIO (I/O error)")
              for l in s], "game/duskmire.exe: game/duskmire.exe.new is not flushed before its move"),
            ("backup after the journal", upd, swap(u, "backup/game/build.json>", '"R/update/backup/unfinished.tmp"'),
             "update/backup/game/build.json is not flushed before the journal names them"),
            ("journal flush still running when it moves", upd,
             [l.replace("100 fsync(3<R/update/backup/unfinished.tmp>) = 0",
                        "100 fsync(3<R/update/backup/unfinished.tmp> <unfinished ...>") for l in u][:3] +
             ["100 <... fsync resumed>) = 0"] + u[3:],
             "update/backup/unfinished: update/backup/unfinished.tmp is not flushed before its move"),
            ("journal rewritten without a flush", upd,
             u + ['200 rename("R/update/backup/unfinished.tmp", "R/update/backup/unfinished") = 0'],
             "update/backup/unfinished: update/backup/unfinished.tmp is not flushed before its move"),
            ("restore not flushed", upd, without(u, "build.json.restore>"),
             "game/build.json: game/build.json.restore is not flushed before its move"),
            ("journal removed before the restore", upd, swap(u, 'unlink("R/update/backup/unfinished")',
                                                             '"R/game/build.json.restore"'),
             "update/backup/unfinished is removed before game/build.json is restored"),
            ("a file of a moved-in folder never flushed", INSTALLED, without(i, "setup/bin/tool.exe>"),
             "setup/bin/tool.exe is not flushed in place before update/backup/unfinished is removed"),
            ("a file flushed only beside its name", INSTALLED, without(i, "fsync(3<R/GRIMHOLLOW.exe>)"),
             "GRIMHOLLOW.exe is not flushed in place before update/backup/unfinished is removed"),
            ("the journal removed before the flushes", INSTALLED,
             swap(i, 'unlink("R/update/backup/unfinished")', "fsync(3<R/GRIMHOLLOW.exe>)"),
             "GRIMHOLLOW.exe is not flushed in place before update/backup/unfinished is removed"),
            ("a folder flushed before it is moved in", INSTALLED,
             swap(i, '"R/update/staging/setup"', "fsync(3<R/setup/expected.json>)"),
             "setup/expected.json is not flushed in place before update/backup/unfinished is removed"),
            ("an entry never moved in", INSTALLED + ("--swapped", "README.md"), i,
             "README.md is not moved into place before update/backup/unfinished is removed"),
        ]
        for what, args, lines, message in cases:
            with self.subTest(what):
                code, out = self.run_check(args[0], lines, *args[1:])
                self.assertEqual(code, 1, out)
                self.assertIn(message, out)


if __name__ == "__main__":
    unittest.main()
