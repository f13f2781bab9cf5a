#!/usr/bin/python3
"""Prints the table of a bench_store run.

Reads the JSON that bench_store writes with --benchmark_format=json (or
--benchmark_out) and --benchmark_repetitions, and prints, for each operation
and vault size: the median time, the median of the bare primitives it is
built on (their sum where there are several), and the ratio of the two. Then
the paired runs, the targets, each with its figures, and how the time per
entry grows with N. Standard library only.

What each benchmark is measured against comes from the run itself: every
benchmark's label names its baselines (bench/fixtures.h describes the
labels), so a benchmark added to bench_store appears here without a change.
"""

import json
import re
import sys

TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
SUFFIXES = ("real_time", "manual_time")

STANDARD_FIELDS = {
    "name", "family_index", "per_family_instance_index", "run_name",
    "run_type", "repetitions", "repetition_index", "threads", "iterations",
    "real_time", "cpu_time", "time_unit", "aggregate_name", "aggregate_unit",
    "label", "error_occurred", "error_message",
}

# "[COUNTER: TEXT ]vs TERMS[ (WHAT)]": against primitives of the run, or
# "BASELINE = TERMS[ (WHAT)][ <= TARGET]": a paired run's baseline.
TERMS = r"(?P<terms>\w+(?: \+ \w+)*)(?: \((?P<what>[^)]*)\))?"
VS = re.compile(r"^(?:(?P<counter>\w+): (?P<text>.+?) )?vs " + TERMS + "$")
PAIRED = re.compile(r"^(?P<base>\w+) = " + TERMS +
                    r"(?: <= (?P<target>[0-9.]+))?$")
LINEAR = "linear in N"


class Bench:
    """One benchmark at one size: its median time (ms), counters, label."""

    def __init__(self, key, record):
        self.key = key
        parts = key.split("/")
        self.size = int(parts[-1]) if parts[-1].isdigit() else None
        self.family = "/".join(parts[:-1] if self.size is not None else parts)
        self.order = (record.get("family_index", 0),
                      record.get("per_family_instance_index", 0))
        self.ms = record["real_time"] * TO_MS[record.get("time_unit", "ns")]
        # Counters whose names end in _s are seconds and are given in ms;
        # the others (ratios, counts) as they are.
        self.counters = {
            field: value * 1e3 if field.endswith("_s") else value
            for field, value in record.items()
            if field not in STANDARD_FIELDS and
            isinstance(value, (int, float)) and not isinstance(value, bool)
        }
        label = record.get("label", "")
        parts = label.split("; ")
        self.text = parts[0]
        self.clauses = parts[1:]

    @property
    def operation(self):
        """The last part of the family's name: "save" for op/save."""
        return self.family.split("/")[-1]


def medians(path):
    """The benchmarks of the run, by key (a name without its time suffix):
    the median of the repetitions, or the first run without repetitions."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    found = {}
    for record in data.get("benchmarks", []):
        aggregate = record.get("run_type") == "aggregate"
        if aggregate and record.get("aggregate_name") != "median":
            continue
        if record.get("error_occurred"):
            continue
        key = "/".join(p for p in record["run_name"].split("/")
                       if p not in SUFFIXES and
                       not p.startswith(("iterations:", "repeats:")))
        if not aggregate and key in found:
            continue
        found[key] = Bench(key, record)
    return found


class Run:
    def __init__(self, benches):
        self.benches = benches
        self.ordered = sorted(benches.values(), key=lambda b: b.order)
        # What each primitive does, from its own label: prim/read -> "read
        # file".
        self.what = {}
        for bench in self.ordered:
            if bench.family.startswith("prim/"):
                self.what.setdefault(bench.operation, bench.text)

    def term(self, bench, term):
        """A term's time (ms): a counter of |bench|, or the primitive of
        that name at |bench|'s size, or without a size; None if absent."""
        if term in bench.counters:
            return bench.counters[term]
        for key in (f"prim/{term}/{bench.size}", f"prim/{term}"):
            if key in self.benches:
                return self.benches[key].ms
        return None

    def describe(self, terms, what):
        if what:
            return what
        return " + ".join(self.what.get(t, t) for t in terms)

    def base(self, bench, terms):
        times = [self.term(bench, t) for t in terms]
        return None if None in times else sum(times)


def split_terms(match):
    return match.group("terms").split(" + ")


def ratio_text(ratio):
    return "-" if ratio is None else f"{ratio:.2f}"


def fmt(ms):
    if ms is None:
        return "-"
    if ms >= 100:
        return f"{ms:.0f} ms"
    if ms >= 1:
        return f"{ms:.2f} ms"
    return f"{ms * 1e3:.1f} us"


def size_text(bench):
    return "-" if bench.size is None else f"{bench.size:,}"


def print_table(table):
    heads = ("operation", "entries", "median", "bare primitive",
             "primitive median", "ratio")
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


def vs_rows(run, bench, ratios):
    """The rows of |bench|'s "vs" clauses; their ratios go to |ratios|, by
    (key, terms)."""
    rows = []
    for clause in bench.clauses:
        match = VS.match(clause)
        if not match:
            continue
        terms = split_terms(match)
        counter = match.group("counter")
        if counter:
            value = bench.counters.get(counter)
            text = f"  {bench.operation}: {match.group('text')}"
        else:
            value = bench.ms
            # A primitive against others is a part of an operation.
            text = ("  " if bench.family.startswith("prim/") else "") + \
                bench.text
        if value is None:
            continue
        base = run.base(bench, terms)
        ratio = value / base if base else None
        ratios[(bench.key, tuple(terms))] = ratio
        rows.append((text, size_text(bench), fmt(value),
                     run.describe(terms, match.group("what")), fmt(base),
                     ratio_text(ratio)))
    return rows


def paired_rows(run, bench, targets):
    """The rows of a paired run's baselines; those with a target go to
    |targets|."""
    rows = []
    for clause in bench.clauses:
        match = PAIRED.match(clause)
        if not match:
            continue
        name = match.group("base")
        terms = split_terms(match)
        what = run.describe(terms, match.group("what"))
        ratio = bench.counters.get(f"{name}_ratio")
        rows.append((bench.text, size_text(bench), fmt(bench.ms), what,
                     fmt(bench.counters.get(f"{name}_s")), ratio_text(ratio)))
        if match.group("target"):
            targets.append((bench, terms, what, float(match.group("target")),
                            ratio))
    return rows


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: table.py RESULTS.json")
    run = Run(medians(sys.argv[1]))

    ratios = {}
    table = []
    paired = []
    targets = []
    for bench in run.ordered:
        if any(PAIRED.match(c) for c in bench.clauses):
            paired += paired_rows(run, bench, targets)
            paired += vs_rows(run, bench, {})
        else:
            table += vs_rows(run, bench, ratios)
    print_table(table)

    # Paired runs: the ratio is the median of the repetitions' own ratios.
    if paired:
        print()
        print("paired runs: operation and primitives in turn in every "
              "iteration; ratio = median of the repetitions' ratios")
        print_table(paired)

    print()
    print("targets (paired median of ratios; in brackets the ratio of the "
          "medians above):")
    for bench, terms, what, target, ratio in targets:
        of = "" if bench.size is None else f" of {bench.size:,}"
        if len(terms) > 1:
            what = f"({what})"
        text = f"{bench.text}{of} <= {target:g} x {what}"
        unpaired = "op/" + bench.operation + (
            "" if bench.size is None else f"/{bench.size}")
        other = ratios.get((unpaired, tuple(terms)))
        if ratio is None:
            ratio, other = other, None
        if ratio is None:
            print(f"  {text}: not measured")
            continue
        verdict = "met" if ratio <= target else "NOT met"
        extra = f" [{other:.2f}]" if other is not None else ""
        print(f"  {text}: {ratio:.2f}{extra} ({verdict})")

    # The time per entry of operations that touch every entry once.
    linear = {}
    for bench in run.ordered:
        if LINEAR in bench.clauses and bench.size:
            linear.setdefault(bench.family, []).append(bench)
    for family, benches in linear.items():
        if len(benches) < 2:
            continue
        per_entry = ", ".join(
            f"{b.ms / b.size * 1e3:.2f} us{' per entry' if i == 0 else ''} "
            f"at {b.size:,}" for i, b in enumerate(benches))
        line = f"  {benches[0].text}, linear in N: {per_entry}"
        first = next((VS.match(c) for c in benches[0].clauses
                      if VS.match(c) and not VS.match(c).group("counter")),
                     None)
        if first:
            terms = tuple(split_terms(first))
            shown = [ratios.get((b.key, terms)) for b in benches]
            if None not in shown:
                line += (f"; ratio to {run.describe(terms, first['what'])} " +
                         " vs ".join(f"{r:.2f}" for r in shown))
        print(line)


if __name__ == "__main__":
    main()
