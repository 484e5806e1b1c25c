#!/usr/bin/env python3
"""Checks the order of flushes and moves that a run left in an strace log
(strace -f -y -e trace=fsync,fdatasync,rename,renameat,renameat2[,unlink,unlinkat]
-o LOG), as seen at the system boundary:

  setup   a full setup run: every file the game folder relies on, the
          downloaded compiler archive and the compiler's marker are flushed
          before the move that puts them in place and their folder after it;
          build.json comes after the game's files, the marker after the
          unpacked compiler; the object cache and the translated sources are
          not flushed.
  update  an update (GRIMHOLLOW.exe --apply-update, under Wine): the key-file
          backups are flushed before the journal update\\backup\\unfinished
          names them, the journal and result.txt before each move into place,
          restored files before their move, and the journal is removed only
          after the restores; with --swapped, every file of the entries that
          the update put in place is flushed there (after the move that put
          it in) before the journal is removed.

Files are matched by their names below --root, never by counts. Under Wine
the moves are done by the Wine server and name the target through the
prefix's dosdevices\\z: link; both forms map to the same path here.
Exit code 0 when every rule holds, 1 with one line per broken rule.
"""
import argparse
import os
import re
import sys


class Event:
    def __init__(self, kind, start, end, pid, path=None, src=None):
        self.kind, self.start, self.end, self.pid = kind, start, end, pid
        self.path, self.src = path, src  # rename: src -> path

    def __repr__(self):
        what = f"{self.src} -> {self.path}" if self.kind == "rename" else self.path
        return f"{self.kind}({what}) at line {self.start + 1}"


STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
FD = re.compile(r'^(?:\d+|AT_FDCWD)(?:<(.*)>)?$')
CALL = re.compile(r'^(\w+)\((.*)\)\s+=\s+(-?\d+)')


def unescape(s):
    return s.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode("utf-8", "replace")


def split_args(text):
    """Top-level arguments of a call: strings kept whole."""
    args, cur, i = [], "", 0
    while i < len(text):
        c = text[i]
        if c == '"':
            m = STRING.match(text, i)
            cur += m.group(0)
            i = m.end()
            continue
        if c == "," and text[i:i + 2] == ", ":
            args.append(cur)
            cur, i = "", i + 2
            continue
        cur += c
        i += 1
    args.append(cur)
    return args


def fd_path(arg):
    m = FD.match(arg.strip())
    return m.group(1) if m and m.group(1) else None


def str_arg(arg, dirfd_arg=None):
    m = STRING.fullmatch(arg.strip())
    if not m:
        return None
    p = unescape(m.group(1))
    if not p.startswith("/") and dirfd_arg is not None:
        base = fd_path(dirfd_arg)
        if base:
            p = os.path.join(base, p)
    return p


class Trace:
    def __init__(self, log, root):
        self.root = os.path.realpath(root)
        self.events = []
        pending = {}
        with open(log, errors="replace") as f:
            for i, line in enumerate(f):
                m = re.match(r"(\d+)\s+(.*)", line.rstrip("\n"))
                if not m:
                    continue
                pid, rest = m.groups()
                if rest.startswith("<... "):
                    r = re.match(r"<\.\.\. \w+ resumed>(.*)", rest)
                    if r and pid in pending:
                        start, head = pending.pop(pid)
                        self._add(head + r.group(1), start, i, pid)
                elif rest.endswith("<unfinished ...>"):
                    pending[pid] = (i, rest[: -len("<unfinished ...>")].rstrip())
                else:
                    self._add(rest, i, i, pid)

    def rel(self, p):
        """The path below the root, or None; Wine's z: drive is the root folder."""
        if p is None:
            return None
        p = re.sub(r"^.*/dosdevices/z:", "", p)
        p = re.sub(r" \(deleted\)$", "", p)
        p = os.path.normpath(p)
        if p == self.root:
            return "."
        if p.startswith(self.root + "/"):
            return p[len(self.root) + 1:]
        return None

    def _add(self, call, start, end, pid):
        m = CALL.match(call)
        if not m or int(m.group(3)) < 0:
            return  # failed calls change nothing
        name, args = m.group(1), split_args(m.group(2))
        ev = None
        if name in ("fsync", "fdatasync"):
            ev = Event("sync", start, end, pid, path=self.rel(fd_path(args[0])))
        elif name == "rename":
            ev = Event("rename", start, end, pid, src=self.rel(str_arg(args[0])), path=self.rel(str_arg(args[1])))
        elif name in ("renameat", "renameat2"):
            ev = Event("rename", start, end, pid, src=self.rel(str_arg(args[1], args[0])),
                       path=self.rel(str_arg(args[3], args[2])))
        elif name == "unlink":
            ev = Event("unlink", start, end, pid, path=self.rel(str_arg(args[0])))
        elif name == "unlinkat":
            ev = Event("unlink", start, end, pid, path=self.rel(str_arg(args[1], args[0])))
        if ev and ev.path is not None:
            self.events.append(ev)

    def of(self, kind, path):
        return [e for e in self.events if e.kind == kind and e.path == path]

    def syncs_under(self, prefix):
        return [e for e in self.events if e.kind == "sync" and (e.path == prefix or e.path.startswith(prefix + "/"))]


class Checker:
    def __init__(self, trace, folder_flush):
        self.t, self.folder_flush = trace, folder_flush
        self.errors, self.passed = [], 0

    def rule(self, ok, text):
        if ok:
            self.passed += 1
        else:
            self.errors.append(text)
        return ok

    def flushed_between(self, path, after, before):
        """A flush of path that starts after line `after` and ends before line `before`."""
        return any(after < s.start and s.end < before for s in self.t.of("sync", path))

    def moves_to(self, target):
        moves = self.t.of("rename", target)
        self.rule(bool(moves), f"{target}: never moved into place")
        return moves

    def moved_durably(self, target):
        """Every move onto target: its source flushed after the previous move
        onto target and before this one; the folder flushed after it."""
        prev_end = -1
        for mv in self.moves_to(target):
            self.rule(self.flushed_between(mv.src, prev_end, mv.start),
                      f"{target}: {mv.src} is not flushed before its move ({mv})")
            if self.folder_flush:
                folder = os.path.dirname(target) or "."
                self.rule(any(s.start > mv.end for s in self.t.of("sync", folder)),
                          f"{target}: its folder {folder} is not flushed after the move ({mv})")
            prev_end = mv.end

    def record_after(self, record, files):
        """The record's (last) move comes after each file's move and after a
        flush of that file's folder that follows it."""
        recs = self.moves_to(record)
        if not recs:
            return
        rec = recs[-1]
        for f in files:
            moves = [m for m in self.moves_to(f) if m.end < rec.start]
            if not self.rule(bool(moves), f"{record} is moved into place before {f} ({rec})"):
                continue
            if self.folder_flush:
                folder = os.path.dirname(f) or "."
                self.rule(self.flushed_between(folder, moves[-1].end, rec.start),
                          f"{record} is moved into place before the folder of {f} is flushed ({rec})")

    def flushed_before(self, files, event, what):
        for f in files:
            self.rule(self.flushed_between(f, -1, event.start), f"{f} is not flushed before {what} ({event})")

    def never_flushed(self, prefix):
        hits = self.t.syncs_under(prefix)
        self.rule(not hits, f"{prefix} is flushed, though it is rebuilt when lost: {hits[:3]}")


def tree(root, rel):
    """Files and folders below root/rel, as paths relative to root."""
    files, folders = [], []
    for d, subdirs, names in os.walk(os.path.join(root, rel)):
        r = os.path.relpath(d, root)
        folders += [os.path.join(r, s) for s in subdirs]
        files += [os.path.join(r, n) for n in names]
    return files, folders


def check_setup(c, a):
    game = ["game/data/files/1ST_READ.BIN", "game/duskmire.exe", "game/data/duskmire.ghd", "game/data/disc_image.txt",
            "game/duskmire.ini"]
    for f in game + ["game/build.json"]:
        c.moved_durably(f)
    c.record_after("game/build.json", game)

    tc = f"cache/toolchain/{a.toolchain_id}"
    marker = f"{tc}.tmp/.grimhollow-toolchain"
    if a.downloaded:
        c.moved_durably(f"{tc}.zip")
    c.moved_durably(marker)
    c.moved_durably(tc)
    moves = c.moves_to(marker)
    if moves:
        files, folders = tree(c.t.root, tc)
        unpacked = [f for f in files if os.path.basename(f) != ".grimhollow-toolchain"]
        c.rule(bool(unpacked), f"{tc} holds no unpacked files")
        tmp = lambda p: f"{tc}.tmp" + p[len(tc):]
        c.flushed_before([tmp(p) for p in unpacked + folders], moves[-1], "the compiler's marker")
        if a.downloaded:
            zips = c.t.of("rename", f"{tc}.zip")
            c.rule(bool(zips) and zips[-1].end < moves[-1].start, "the compiler archive is not in place before the marker")

    c.never_flushed("cache/obj")
    c.never_flushed("cache/work/gen")
    c.never_flushed("cache/work/gen.new")


def check_update(c, a):
    journal = "update/backup/unfinished"
    starts = c.moves_to(journal)
    if starts:
        backups, _ = tree(c.t.root, "update/backup/game")
        c.rule(bool(backups) or not a.expect_backups, "update/backup/game holds no backups")
        c.flushed_before(backups, starts[0], "the journal names them")
    c.moved_durably(journal)
    c.moved_durably("update/result.txt")

    restores = [e for e in c.t.events if e.kind == "rename" and e.src and e.src.endswith(".restore")]
    c.rule(len(restores) >= a.expect_restores, f"{len(restores)} restored files, expected at least {a.expect_restores}")
    for mv in restores:
        c.rule(c.flushed_between(mv.src, -1, mv.start), f"{mv.path}: {mv.src} is not flushed before its move ({mv})")
    removed = c.t.of("unlink", journal)
    c.rule(bool(removed), f"{journal} is never removed")
    for mv in restores:
        c.rule(all(mv.end < r.start for r in removed), f"{journal} is removed before {mv.path} is restored")
    if removed and a.swapped:
        swapped_flushed(c, [n for n in a.swapped.split(",") if n], removed[-1], journal)


def swapped_flushed(c, names, removal, journal):
    """Each file of the top-level entries `names` (as they stand below the
    root now) is flushed after the last move that put its entry in place
    and before the journal's removal."""
    for name in names:
        moves = [m for m in c.t.of("rename", name) if m.end < removal.start]
        if not c.rule(bool(moves), f"{name} is not moved into place before {journal} is removed ({removal})"):
            continue
        path = os.path.join(c.t.root, name)
        files = tree(c.t.root, name)[0] if os.path.isdir(path) else [name]
        c.rule(bool(files), f"{name}: no files below the root")
        for f in files:
            c.rule(c.flushed_between(f, moves[-1].end, removal.start),
                   f"{f} is not flushed in place before {journal} is removed ({removal})")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("kind", choices=["setup", "update"])
    p.add_argument("log")
    p.add_argument("--root", required=True, help="the folder the run worked in (paths are matched below it)")
    p.add_argument("--no-folder-flush", action="store_true",
                   help="the Windows backend flushes no folders (its moves are written through)")
    p.add_argument("--toolchain-id", default="llvm-mingw-20261202-ucrt-x86_64-trim1")
    p.add_argument("--downloaded", action="store_true", help="the run downloaded the compiler archive")
    p.add_argument("--expect-restores", type=int, default=0)
    p.add_argument("--expect-backups", action="store_true")
    p.add_argument("--swapped", default="", help="update: the top-level entries it put in place, comma-separated")
    a = p.parse_args()

    t = Trace(a.log, a.root)
    c = Checker(t, not a.no_folder_flush)
    (check_setup if a.kind == "setup" else check_update)(c, a)
    for e in c.errors:
        print(f"order broken: {e}")
    print(f"{a.kind} trace: {c.passed} rules hold, {len(c.errors)} broken ({len(t.events)} events below {t.root})")
    return 1 if c.errors else 0


if __name__ == "__main__":
    sys.exit(main())
