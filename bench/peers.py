#!/usr/bin/python3
"""kess beside keepassxc-cli on the same entries.

Writes N entries (by default 10,000) with the titles, user names, urls,
passwords and notes of bench_store's records, imports them into a kess vault
(kess import of a kess CSV) and into a KeePassXC database (keepassxc-cli
import of a KeePass 2 XML file, its key derivation timed by keepassxc-cli to
the cost of kess's open of an empty vault, 100 ms at the least, the least it
takes), then runs the same tasks with both, interleaved, R repetitions, and prints
for each task the median wall time of each, the median of the ratios
kess/keepassxc-cli and each median peak RSS (/usr/bin/time's %M, so that
this script's own memory is not carried into the child's peak at exec). The
last column takes off each keepassxc-cli run the difference between the two
opens of an empty file, for the part of its key derivation that costs more
than kess's.

  bench/peers.py [--kess PATH] [--entries N] [--repetitions R] [--dir DIR]
                 [--tasks NAME,...]

A task that changes the file runs on a fresh copy each time (copy untimed).
clip runs with a stand-in for xclip (reads its input and exits) first on the
PATH and no clearing (kess --timeout 0, keepassxc-cli timeout 0). merge:
kess merges with a base (three files); keepassxc-cli, which takes no base,
merges the other file. "ls-agent" is kess ls through a kess agent that
holds the vault (kess unlock once, before the runs; kess lock after them);
every other kess task runs with --no-agent. Exits 0 with a message when
keepassxc-cli is absent.
Standard library only. The files go to a temporary folder (or DIR), removed
at the end.
"""

import argparse
import base64
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from xml.sax.saxutils import escape

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PASSWORD = "benchmark master password"
POOL = 1024  # bench/fixtures.cc: the records repeat every 1,024 slots


def record(k):
    i = k % POOL
    return {
        "title": f"site {k} bank" if k % 1000 == 7 else f"site {k}",
        "username": f"user{i}@example.org",
        "url": f"https://{i}.example.org/",
        "password": chr(ord("a") + i % 26) * 1023,
        "notes": "n" * 4095,
    }


def csv_cell(text):
    return '"' + text.replace('"', '""') + '"'


def write_kess_csv(path, n):
    with open(path, "w", encoding="utf-8") as f:
        f.write("Title,Username,Password,URL,Notes\n")
        for k in range(n):
            r = record(k)
            f.write(",".join(csv_cell(r[c]) for c in (
                "title", "username", "password", "url", "notes")) + "\n")


def b64uuid(k):
    return base64.b64encode(uuid.UUID(int=k + 1).bytes).decode()


def write_keepass_xml(path, n):
    keys = (("Title", "title"), ("UserName", "username"),
            ("Password", "password"), ("URL", "url"), ("Notes", "notes"))
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<KeePassFile><Meta>'
                "<Generator>peers.py</Generator></Meta><Root><Group>"
                f"<UUID>{b64uuid(1 << 100)}</UUID><Name>Root</Name>\n")
        for k in range(n):
            r = record(k)
            f.write(f"<Entry><UUID>{b64uuid(k)}</UUID>")
            for key, field in keys:
                f.write(f"<String><Key>{key}</Key>"
                        f"<Value>{escape(r[field])}</Value></String>")
            f.write("</Entry>\n")
        f.write("</Group></Root></KeePassFile>\n")


class Runner:
    def __init__(self, folder):
        self.folder = folder
        self.env = dict(os.environ)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env["DISPLAY"] = ":99"
        tools = os.path.join(folder, "bin")
        os.makedirs(tools, exist_ok=True)
        fake = os.path.join(tools, "xclip")
        with open(fake, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\ncat >/dev/null\n")
        os.chmod(fake, 0o700)
        self.env["PATH"] = tools + ":/usr/bin:/bin"
        # An agent of this run's own, never the user's.
        sockets = os.path.join(folder, "agent")
        os.makedirs(sockets, mode=0o700, exist_ok=True)
        self.env["KESS_AGENT_SOCK"] = os.path.join(sockets, "agent.sock")
        self.env.pop("KESS_NO_AGENT", None)

    def run(self, argv, stdin_text=""):
        """Wall seconds and peak RSS (KiB) of one run of |argv|."""
        peak = os.path.join(self.folder, "peak-rss")
        with tempfile.TemporaryFile() as stdin:
            stdin.write(stdin_text.encode())
            stdin.seek(0)
            start = time.monotonic()
            child = subprocess.run(
                ["/usr/bin/time", "-q", "-f", "%M", "-o", peak] + argv,
                stdin=stdin, stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, env=self.env, check=False)
            seconds = time.monotonic() - start
        if child.returncode != 0:
            sys.exit(f"{argv[0]} {argv[1]} exited {child.returncode}: "
                     f"{child.stderr.decode(errors='replace')}")
        with open(peak, encoding="utf-8") as f:
            return seconds, int(f.read().split()[-1])


def fresh(source, folder, name):
    path = os.path.join(folder, name)
    shutil.copyfile(source, path)
    with open(path, "rb") as f:
        os.fdatasync(f.fileno())
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kess",
                        default=os.path.join(ROOT, "build-bench", "programs",
                                             "kess", "kess"))
    parser.add_argument("--entries", type=int, default=10000)
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--tasks", default=None,
                        help="only these tasks, by name, comma-separated")
    args = parser.parse_args()
    kpcli = shutil.which("keepassxc-cli")
    if kpcli is None:
        print("peers.py: keepassxc-cli is not installed (Debian package "
              "keepassxc); nothing measured")
        return 0
    if not os.access(args.kess, os.X_OK):
        sys.exit(f"peers.py: no kess binary at {args.kess}")
    folder = tempfile.mkdtemp(prefix="kess-peers-", dir=args.dir)
    runner = Runner(folder)
    try:
        measure(args, kpcli, folder, runner)
    finally:
        subprocess.run([args.kess, "lock"], env=runner.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False)
        shutil.rmtree(folder)
    return 0


def measure(args, kpcli, folder, runner):
    n = args.entries
    kess = args.kess
    pw_file = os.path.join(folder, "password")
    with open(pw_file, "w", encoding="utf-8") as f:
        f.write(PASSWORD + "\n")
    os.chmod(pw_file, 0o600)
    pw = ["--no-agent", "--password-file", pw_file]
    line = PASSWORD + "\n"

    # The cost of kess's key derivation: its open of an empty vault.
    empty = os.path.join(folder, "empty.kess")
    runner.run([kess, "init", empty] + pw)
    kess_empty = statistics.median(
        runner.run([kess, "ls", empty] + pw)[0] for _ in range(9))
    # db-create takes a decryption time of 100 ms at least.
    target_ms = max(100, round(kess_empty * 1000))
    print(f"kess open of an empty vault: {kess_empty * 1000:.0f} ms; "
          f"keepassxc-cli db-create --decryption-time {target_ms}",
          file=sys.stderr)

    print(f"writing {n:,} entries", file=sys.stderr)
    csv_path = os.path.join(folder, "entries.csv")
    xml_path = os.path.join(folder, "entries.xml")
    write_kess_csv(csv_path, n)
    write_keepass_xml(xml_path, n)
    vault = os.path.join(folder, "vault.kess")
    runner.run([kess, "init", vault] + pw)
    runner.run([kess, "import", vault, csv_path] + pw)
    os.unlink(csv_path)
    db = os.path.join(folder, "vault.kdbx")
    runner.run([kpcli, "import", "-q", "-p", "-t", str(target_ms), xml_path,
                db], line + line)
    os.unlink(xml_path)
    info = subprocess.run([kpcli, "db-info", "-q", db], input=line,
                          capture_output=True, text=True, check=True).stdout
    print("keepassxc-cli db-info:\n  " + info.strip().replace("\n", "\n  "),
          file=sys.stderr)
    empty_db = os.path.join(folder, "empty.kdbx")
    runner.run([kpcli, "db-create", "-q", "-p", "-t", str(target_ms),
                empty_db], line + line)
    kp_empty = statistics.median(
        runner.run([kpcli, "ls", "-q", empty_db], line)[0] for _ in range(9))
    print(f"keepassxc-cli ls of an empty database: {kp_empty * 1000:.0f} ms",
          file=sys.stderr)

    # The other sides of a merge: kess's with a base (the vault as made)
    # and each side changed in a few entries; keepassxc-cli's the other
    # side only.
    changed_here = [2, 4, 6]
    changed_there = [3, 7, 9]
    here = fresh(vault, folder, "here.kess")
    there = fresh(vault, folder, "there.kess")
    here_db = fresh(db, folder, "here.kdbx")
    there_db = fresh(db, folder, "there.kdbx")
    for k in changed_here:
        title = record(k)["title"]
        runner.run([kess, "edit", here, title, "--username", f"here{k}"] + pw)
        runner.run([kpcli, "edit", "-q", "-u", f"here{k}", here_db, title],
                   line)
    for k in changed_there:
        title = record(k)["title"]
        runner.run([kess, "edit", there, title, "--username", f"there{k}"] +
                   pw)
        runner.run([kpcli, "edit", "-q", "-u", f"there{k}", there_db, title],
                   line)

    runner.run([kess, "unlock", vault, "--password-file", pw_file,
                "--timeout", "1h"])

    target = record(n // 2 | 1)["title"]
    # Each task: (name, kess argv, keepassxc-cli argv, changes the file);
    # "@" is the file (or its fresh copy), "@@" the merge's own.
    tasks = [
        ("ls", [kess, "ls", "@"] + pw, [kpcli, "ls", "-q", "@"], False),
        ("ls-agent", [kess, "ls", "@"], [kpcli, "ls", "-q", "@"], False),
        ("search", [kess, "search", "@", "bank"] + pw,
         [kpcli, "search", "-q", "@", "bank"], False),
        ("show", [kess, "show", "@", target, "--reveal"] + pw,
         [kpcli, "show", "-q", "-s", "@", target], False),
        ("clip", [kess, "clip", "@", target, "--timeout", "0"] + pw,
         [kpcli, "clip", "-q", "@", target, "0"], False),
        ("add", [kess, "add", "@", "--title", "new site", "--username",
                 "new user", "--generate"] + pw,
         [kpcli, "add", "-q", "-u", "new user", "-g", "@", "new site"], True),
        ("edit", [kess, "edit", "@", target, "--username", "someone"] + pw,
         [kpcli, "edit", "-q", "-u", "someone", "@", target], True),
        ("rm", [kess, "rm", "@", target, "--yes"] + pw,
         [kpcli, "rm", "-q", "@", target], True),
        ("merge", [kess, "merge", "@@", there, "--base", vault] + pw,
         [kpcli, "merge", "-q", "-s", "@@", there_db], True),
    ]
    if args.tasks is not None:
        wanted = args.tasks.split(",")
        unknown = set(wanted) - {name for name, *_ in tasks}
        if unknown:
            sys.exit(f"peers.py: no task {', '.join(sorted(unknown))}")
        tasks = [task for task in tasks if task[0] in wanted]
    file_sizes = {"kess": os.path.getsize(vault),
                  "keepassxc-cli": os.path.getsize(db)}
    kdf_difference = max(0.0, kp_empty - kess_empty)
    results = {name: {"kess": [], "keepassxc-cli": [], "ratio": [],
                      "kdf_off": []}
               for name, *_ in tasks}
    for rep in range(args.repetitions):
        print(f"repetition {rep + 1} of {args.repetitions}", file=sys.stderr)
        for name, kess_argv, kp_argv, changes in tasks:
            times = {}
            sides = [("kess", kess_argv, vault, here, ""),
                     ("keepassxc-cli", kp_argv, db, here_db, line)]
            if rep % 2 == 1:  # interleaved: each goes first in turn
                sides.reverse()
            for tool, argv, source, merge_source, stdin_text in sides:
                path = source
                if changes:
                    path = fresh(merge_source if name == "merge" else source,
                                 folder, "copy" + os.path.splitext(source)[1])
                argv = [path if a in ("@", "@@") else a for a in argv]
                seconds, rss = runner.run(argv, stdin_text)
                times[tool] = seconds
                results[name][tool].append((seconds, rss))
                if changes:
                    os.unlink(path)
            results[name]["ratio"].append(times["kess"] /
                                          times["keepassxc-cli"])
            results[name]["kdf_off"].append(
                times["kess"] / (times["keepassxc-cli"] - kdf_difference))

    print(f"{n:,} entries, {args.repetitions} interleaved repetitions; "
          f"open of an empty file: kess {kess_empty * 1e3:.0f} ms, "
          f"keepassxc-cli {kp_empty * 1e3:.0f} ms; "
          f"kess vault {file_sizes['kess'] / 1e6:.0f} MB, KeePassXC database "
          f"{file_sizes['keepassxc-cli'] / 1e6:.0f} MB")
    heads = ("task", "kess", "keepassxc-cli", "kess/keepassxc-cli",
             "kess peak RSS", "/ file", "keepassxc-cli peak RSS", "/ file",
             "ratio, KDF difference off")
    rows = []
    for name, *_ in tasks:
        r = results[name]
        med = {t: statistics.median(s for s, _ in r[t])
               for t in ("kess", "keepassxc-cli")}
        rss = {t: statistics.median(m for _, m in r[t]) * 1024
               for t in ("kess", "keepassxc-cli")}
        rows.append((name, f"{med['kess'] * 1e3:.0f} ms",
                     f"{med['keepassxc-cli'] * 1e3:.0f} ms",
                     f"{statistics.median(r['ratio']):.2f}",
                     f"{rss['kess'] / 2**20:.0f} MiB",
                     f"{rss['kess'] / file_sizes['kess']:.2f}",
                     f"{rss['keepassxc-cli'] / 2**20:.0f} MiB",
                     f"{rss['keepassxc-cli'] / file_sizes['keepassxc-cli']:.2f}",
                     f"{statistics.median(r['kdf_off']):.2f}"))
    widths = [max(len(row[i]) for row in rows + [heads])
              for i in range(len(heads))]
    print("  ".join(h.ljust(w) for h, w in zip(heads, widths)))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                        for i, (c, w) in enumerate(zip(row, widths))))


if __name__ == "__main__":
    sys.exit(main())
