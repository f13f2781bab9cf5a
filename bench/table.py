#!/usr/bin/python3
"""Prints the table of a bench_store run.

Reads the JSON that bench_store writes with --benchmark_format=json (or
--benchmark_out) and --benchmark_repetitions, and prints, for each operation
and vault size: the median time, the median of the bare primitives it is
built on (their sum where there are several), and the ratio of the two. Then
the targets, each with its figures. Standard library only.
"""

import json
import sys

# (operation, entries, op key, primitive keys, what the primitives are)
# A key is a benchmark name without its time suffix, or "name:counter" for
# a counter of that benchmark (seconds per iteration).


def rows():
    out = [
        ("create", 0, "op/create", ["prim/pbkdf2"], "PBKDF2"),
        ("open", 0, "op/open/0", ["prim/pbkdf2"], "PBKDF2"),
    ]
    for n in (1000, 10000):
        out.append(("open", n, f"op/open/{n}",
                    ["prim/pbkdf2", f"prim/read/{n}", f"prim/decrypt/{n}"],
                    "PBKDF2 + read file + GCM decrypt"))
        out.append(("open", n, f"op/open/{n}:vs_fresh",
                    ["prim/pbkdf2", f"prim/read_fresh/{n}",
                     f"prim/decrypt/{n}"],
                    "PBKDF2 + read into new memory + decrypt"))
    for n in (0, 1000, 10000):
        out.append(("save", n, f"op/save/{n}",
                    [f"prim/encrypt/{n}", f"prim/write/{n}",
                     f"prim/fsync/{n}"],
                    "GCM encrypt + write over old + fsync"))
        out.append(("  save: its fsync calls", n, f"op/save/{n}:fsync_s",
                    [f"prim/fsync/{n}"], "fsync of the same file + folder"))
        out.append(("  save without its fsync calls", n,
                    f"op/save/{n}:without_fsync_s",
                    [f"prim/encrypt/{n}", f"prim/write/{n}"],
                    "GCM encrypt + write over old"))
    for n in (1000, 10000, 49245):
        out.append(("add one by one", n, f"op/add/{n}", [f"prim/memcpy/{n}"],
                    "memcpy of the records"))
        out.append(("add one by one", n, f"op/add/{n}:vs_fresh",
                    [f"prim/memcpy_fresh/{n}"],
                    "memcpy of the records into new memory"))
        out.append(("  add: array doublings", n, f"prim/growth/{n}",
                    [f"prim/memcpy/{n}"], "memcpy of the records"))
    for op, name in (("get", "get every entry by id"),
                     ("update", "update every entry"),
                     ("delete", "delete every entry"),
                     ("list", "list")):
        for n in (1000, 10000):
            out.append((name, n, f"op/{op}/{n}", [f"prim/memcpy/{n}"],
                        "memcpy of the records"))
    for n in (1000, 10000):
        out.append(("list", n, f"op/list/{n}:vs_fresh",
                    [f"prim/memcpy_fresh/{n}"],
                    "memcpy of the records into new memory"))
    for kind, name in (("few", "search, few matches"),
                       ("none", "search, no match")):
        for n in (1000, 10000):
            out.append((name, n, f"op/search_{kind}/{n}",
                        [f"prim/substr_{kind}/{n}"],
                        "bounded substring loop"))
    return out


def paired_rows():
    """(operation, entries, op key, [(baseline, what)])"""
    out = [
        ("create", 0, "pair/create", [("pbkdf2", "PBKDF2")]),
        ("open", 0, "pair/open/0", [("pbkdf2", "PBKDF2")]),
        ("open", 10000, "pair/open/10000",
         [("bare", "PBKDF2 + read file + GCM decrypt")]),
    ]
    for n in (1000, 10000):
        out.append(("save without its fsync calls", n, f"pair/save/{n}",
                    [("bare", "GCM encrypt + write over old")]))
    for n in (1000, 49245):
        out.append(("add one by one", n, f"pair/add/{n}",
                    [("memcpy", "memcpy of the records"),
                     ("fresh", "memcpy of the records into new memory")]))
    for kind, name in (("few", "search, few matches"),
                       ("none", "search, no match")):
        for n in (1000, 10000):
            out.append((name, n, f"pair/search_{kind}/{n}",
                        [("loop", "bounded substring loop")]))
    return out


TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
SUFFIXES = ("real_time", "manual_time")


STANDARD_FIELDS = {
    "name", "family_index", "per_family_instance_index", "run_name",
    "run_type", "repetitions", "repetition_index", "threads", "iterations",
    "real_time", "cpu_time", "time_unit", "aggregate_name", "aggregate_unit",
    "label", "error_occurred", "error_message",
}


def medians(path):
    """Median times (ms) by key, and median counters by key:counter.

    Counters whose names end in _s are seconds and are given in ms; the
    others (ratios) as they are.
    """
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    found = {}
    for bench in data.get("benchmarks", []):
        aggregate = bench.get("run_type") == "aggregate"
        if aggregate and bench.get("aggregate_name") != "median":
            continue
        if bench.get("error_occurred"):
            continue
        name = bench["run_name"]
        parts = [p for p in name.split("/")
                 if p not in SUFFIXES and not p.startswith(("iterations:",
                                                            "repeats:"))]
        key = "/".join(parts)
        if not aggregate and key in found:
            continue  # single runs, without repetitions: the first
        found[key] = bench["real_time"] * TO_MS[bench.get("time_unit", "ns")]
        for field, value in bench.items():
            if field in STANDARD_FIELDS or not isinstance(value, (int, float)):
                continue
            found[f"{key}:{field}"] = value * 1e3 if field.endswith("_s") \
                else value
    return found


def fmt(ms):
    if ms is None:
        return "-"
    if ms >= 100:
        return f"{ms:.0f} ms"
    if ms >= 1:
        return f"{ms:.2f} ms"
    return f"{ms * 1e3:.1f} us"


def print_table(heads, table):
    widths = [max(len(str(r[i])) for r in table + [heads])
              for i in range(len(heads))]
    right = (False, True, True, False, True, True)

    def line(cells):
        return "  ".join(c.rjust(w) if r else c.ljust(w)
                         for c, w, r in zip(cells, widths, right))

    print(line(heads))
    print("  ".join("-" * w for w in widths))
    for row in table:
        print(line(row))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: table.py RESULTS.json")
    times = medians(sys.argv[1])
    table = []
    ratios = {}
    for op, n, key, prims, what in rows():
        if key.endswith(":vs_fresh"):  # the same time, another primitive
            key = key[: -len(":vs_fresh")]
            ratio_key = key + ":vs_fresh"
        else:
            ratio_key = key
        if key not in times:
            continue
        base = None
        if all(p in times for p in prims):
            base = sum(times[p] for p in prims)
        ratio = times[key] / base if base else None
        ratios[ratio_key] = ratio
        table.append((op, f"{n:,}", fmt(times[key]), what, fmt(base),
                      "-" if ratio is None else f"{ratio:.2f}"))
    heads = ("operation", "entries", "median", "bare primitive",
             "primitive median", "ratio")
    print_table(heads, table)

    # Paired runs: the ratio is the median of the repetitions' own ratios.
    paired = []
    for op, n, key, baselines in paired_rows():
        if key not in times:
            continue
        for base, what in baselines:
            ratio = times.get(f"{key}:{base}_ratio")
            ratios[f"{key}:{base}"] = ratio
            paired.append((op, f"{n:,}", fmt(times[key]), what,
                           fmt(times.get(f"{key}:{base}_s")),
                           "-" if ratio is None else f"{ratio:.2f}"))
        if f"{key}:fsync_s" in times:
            op_fsync = times[f"{key}:fsync_s"]
            bare_fsync = times.get(f"{key}:bare_fsync_s")
            paired.append(("  save: its fsync calls", f"{n:,}", fmt(op_fsync),
                           "fsync of the plainly written file",
                           fmt(bare_fsync),
                           f"{op_fsync / bare_fsync:.2f}" if bare_fsync
                           else "-"))
    if paired:
        print()
        print("paired runs: operation and primitives in turn in every "
              "iteration; ratio = median of the repetitions' ratios")
        print_table(("operation", "entries", "median", "bare primitive",
                     "primitive median", "ratio"), paired)

    print()
    print("targets (paired median of ratios; in brackets the ratio of the "
          "medians above):")
    targets = [
        ("create <= 1.05 x PBKDF2", "pair/create:pbkdf2", "op/create", 1.05),
        ("open of 0 entries <= 1.05 x PBKDF2", "pair/open/0:pbkdf2",
         "op/open/0", 1.05),
        ("open of 10,000 <= 1.3 x (PBKDF2 + read + decrypt)",
         "pair/open/10000:bare", "op/open/10000", 1.3),
        ("save of 10,000 without its fsync calls <= 1.3 x (encrypt + write)",
         "pair/save/10000:bare", "op/save/10000:without_fsync_s", 1.3),
        ("adding 49,245 <= 3 x memcpy", "pair/add/49245:memcpy",
         "op/add/49245", 3.0),
        ("  the same against memcpy into new memory", "pair/add/49245:fresh",
         "op/add/49245:vs_fresh", 3.0),
        ("search of 10,000, few matches <= 2 x substring loop",
         "pair/search_few/10000:loop", "op/search_few/10000", 2.0),
        ("search of 10,000, no match <= 2 x substring loop",
         "pair/search_none/10000:loop", "op/search_none/10000", 2.0),
    ]
    for text, paired_key, key, limit in targets:
        ratio = ratios.get(paired_key)
        other = ratios.get(key)
        if ratio is None:
            ratio = other
            other = None
        if ratio is None:
            print(f"  {text}: not measured")
            continue
        verdict = "met" if ratio <= limit else "NOT met"
        extra = f" [{other:.2f}]" if other is not None else ""
        print(f"  {text}: {ratio:.2f}{extra} ({verdict})")
    for op in ("get", "update", "delete"):
        small = times.get(f"op/{op}/1000")
        large = times.get(f"op/{op}/10000")
        if small is None or large is None:
            continue
        r_small = ratios.get(f"op/{op}/1000")
        r_large = ratios.get(f"op/{op}/10000")
        print(f"  {op} every entry, linear in N: {small / 1000 * 1e3:.2f} us "
              f"per entry at 1,000, {large / 10000 * 1e3:.2f} us at 10,000; "
              f"ratio to memcpy {r_small:.2f} vs {r_large:.2f}")


if __name__ == "__main__":
    main()
