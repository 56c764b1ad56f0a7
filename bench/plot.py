#!/usr/bin/env python3
"""The figures of a jx-bench run, drawn from its CSV as SVG with matplotlib.

Usage: plot.py CSV OUTDIR

  cost-per-record.svg    instructions per record against opcua_segments, native and mipsel: the
                         plugin with each blob layer and build, the bare loop and the goal's limit
  filtered-catch-up.svg  a filtered sender's catch-up against the records waiting: the whole
                         catch-up and its longest call (x86, ms; mipsel, instructions), with the limit

Rows are found by their columns' names and values (group, case, metric), and cases by their
wording, so rows that a later run adds or leaves out are passed over; a figure whose rows are all
missing is not drawn (exit 1), and the goals' limits come from the goal rows.
"""
import csv
import os
import re
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)
from matplotlib.ticker import FuncFormatter, LogLocator  # noqa: E402

# SVG text stays text, and the files do not change from run to run without a reason.
plt.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "jx-bench", "font.size": 9})
SIZE_LABELS = {"k": 1e3, "M": 1e6}


def read_rows(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    for r in rows:
        r["value"] = float(r["value"])
    return rows


def pick(rows, group, metric):
    """{case: value} of the rows of a group and metric."""
    return {r["case"]: r["value"] for r in rows if r["group"] == group and r["metric"] == metric}


def goal_limit(rows, pattern):
    """The number in the first goal row whose wording matches pattern (one group), else None."""
    for r in rows:
        m = r["group"] == "goal" and re.search(pattern, r["case"])
        if m:
            return float(m.group(1))
    return None


def count(text):
    """"1k" -> 1000, "1M" -> 1e6, "512" -> 512."""
    m = re.fullmatch(r"([\d.]+)([kM]?)", text)
    return float(m.group(1)) * SIZE_LABELS.get(m.group(2), 1)


def by_segments(values, pattern):
    """{label: [(segments, value)]} of the cases "<label>, segments N" that match pattern."""
    out = defaultdict(list)
    for case, v in values.items():
        m = re.fullmatch(pattern, case)
        if m:
            out[m.group("label")].append((int(m.group("seg")), v))
    return {k: sorted(v) for k, v in out.items()}


def plain_log_y(ax):
    """A log scale read in whole numbers: 2,000, 5,000, 10,000, ..."""
    ax.set_yscale("log")
    ax.yaxis.set_major_locator(LogLocator(subs=(1, 2, 5)))
    ax.yaxis.set_minor_locator(LogLocator(subs="auto"))
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}" if v >= 1 else f"{v:g}"))
    ax.yaxis.set_minor_formatter(FuncFormatter(lambda v, _: ""))


def waiting_x(ax, points):
    xs = sorted({x for series in points.values() for x, _ in series})
    ax.set_xscale("log")
    ax.set_xticks(xs, [f"{x / 1e6:g}M" if x >= 1e6 else f"{x / 1e3:g}k" if x >= 1e3 else f"{x:g}" for x in xs])
    ax.set_xticks([], minor=True)
    ax.set_xlabel("records waiting")


def segments_axes(ax, title, points):
    xs = sorted({x for series in points for x, _ in series})
    ax.set_xscale("log", base=2)
    ax.set_xticks(xs, [str(x) for x in xs])
    plain_log_y(ax)
    ax.set_xlabel("opcua_segments (records a call hands over at most)")
    ax.set_ylabel("instructions per record")
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)


def draw_limit(ax, x, bare, factor, label, color="red"):
    if bare is not None and factor is not None:
        ax.plot([x], [bare * factor], marker="_", markersize=18, markeredgewidth=2, color=color, linestyle="none",
                label=f"{label}: {factor:g} x bare loop")


def native_panel(ax, rows):
    plugin = by_segments(pick(rows, "throughput instructions", "plugin"), r"segments (?P<seg>\d+), (?P<label>.+)")
    bare = by_segments(pick(rows, "throughput instructions", "bare loop"), r"segments (?P<seg>\d+), (?P<label>.+)")
    if not plugin:
        return False
    for layer, points in plugin.items():
        ax.plot(*zip(*points), marker="o", label=f"plugin, {layer}")
    first_bare = next(iter(bare.values()), [])
    if first_bare:
        ax.plot(*zip(*first_bare), marker="s", linestyle="--", color="gray", label="bare SQLite loop")
        seg, value = first_bare[-1]
        draw_limit(ax, seg, value, goal_limit(rows, r"plugin cost at segments \d+ <= ([\d.]+) x bare, our layer"),
                   "limit, our layer")
        draw_limit(ax, seg, value, goal_limit(rows, r"plugin cost at segments \d+ <= ([\d.]+) x bare, libubox"),
                   "limit, libubox", "darkred")
    segments_axes(ax, "x86 (callgrind)", [*plugin.values(), first_bare])
    ax.legend(fontsize=7)
    return True


def mipsel_panel(ax, rows):
    values = pick(rows, "mipsel", "per record")
    builds = by_segments(values, r"(?P<label>(?!bare loop).+), segments (?P<seg>\d+)")
    if not builds:
        return False
    for build, points in builds.items():
        ax.plot(*zip(*points), marker="o", label=f"plugin, {build}")
    bare = by_segments(values, r"(?P<label>bare loop), segments (?P<seg>\d+)").get("bare loop", [])
    if bare:
        ax.plot(*zip(*bare), marker="s", linestyle="none", color="gray", label="bare SQLite loop")
        seg, value = bare[-1]
        draw_limit(ax, seg, value, goal_limit(rows, r"mipsel plugin cost at segments \d+ <= ([\d.]+) x bare"),
                   "limit, -O2")
    segments_axes(ax, "mipsel under qemu (every instruction counted)", [*builds.values(), bare])
    ax.legend(fontsize=7)
    return True


def cost_per_record(rows, out):
    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    drawn = [native_panel(axes[0], rows), mipsel_panel(axes[1], rows)]
    for ax, ok in zip(axes, drawn):
        ax.set_visible(ok)
    if not any(drawn):
        plt.close(fig)
        return False
    fig.suptitle("Cost per record against opcua_segments")
    fig.tight_layout()
    fig.savefig(out, metadata={"Date": None})
    plt.close(fig)
    return True


def waiting_series(values):
    """{filter case: [(records waiting, value)]} of the cases "<filter>, N waiting"."""
    out = defaultdict(list)
    for case, v in values.items():
        m = re.fullmatch(r"(.+), ([\d.]+[kM]?) waiting", case)
        if m:
            out[m.group(1)].append((count(m.group(2)), v))
    return {k: sorted(v) for k, v in out.items()}


def filtered_catch_up(rows, out):
    whole = waiting_series(pick(rows, "filtered", "catch-up"))
    longest = waiting_series(pick(rows, "filtered", "longest call"))
    first = pick(rows, "mipsel catch-up", "first call")
    second = pick(rows, "mipsel catch-up", "second call")
    panels = [p for p in (whole, longest, first or second) if p]
    if not panels:
        return False
    fig, axes = plt.subplots(1, len(panels), figsize=(4.6 * len(panels), 4), squeeze=False)
    axes = list(axes[0])
    if whole:
        ax = axes.pop(0)
        for case, points in whole.items():
            ax.plot(*zip(*points), marker="o", label=case)
        waiting_x(ax, whole)
        plain_log_y(ax)
        ax.set(ylabel="ms", title="x86: the whole catch-up")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    if longest:
        ax = axes.pop(0)
        for case, points in longest.items():
            ax.plot(*zip(*points), marker="o", label=case)
        limit = goal_limit(rows, r"^filtered catch-up over .*longest call <= ([\d.]+) ms")
        if limit is not None:
            ax.axhline(limit, color="red", linestyle="--", label=f"limit {limit:g} ms")
        waiting_x(ax, longest)
        ax.set(ylabel="ms", title="x86: its longest call")
        ax.set_ylim(bottom=0)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    if first or second:
        ax = axes.pop(0)
        cases = sorted(set(first) | set(second))
        xs = range(len(cases))
        ax.bar([x - 0.2 for x in xs], [first.get(c, 0) / 1e6 for c in cases], 0.4, label="first call (set-up too)")
        ax.bar([x + 0.2 for x in xs], [second.get(c, 0) / 1e6 for c in cases], 0.4, label="second call")
        limit = goal_limit(rows, r"mipsel filtered catch-up .*longest call <= ([\d.]+)M instructions")
        if limit is not None:
            ax.axhline(limit, color="red", linestyle="--", label=f"limit {limit:g}M")
            ax.set_ylim(top=limit * 1.3)
        ax.set_xticks(list(xs), [c.replace(", ", ",\n") for c in cases], fontsize=7)
        ax.set(ylabel="million instructions", title="mipsel: the longest calls over 1M waiting")
        ax.legend(fontsize=7, loc="upper left", ncol=3)
    fig.suptitle("A filtered sender's catch-up")
    fig.tight_layout()
    fig.savefig(out, metadata={"Date": None})
    plt.close(fig)
    return True


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    rows = read_rows(sys.argv[1])
    os.makedirs(sys.argv[2], exist_ok=True)
    missing = 0
    for name, draw in (("cost-per-record.svg", cost_per_record), ("filtered-catch-up.svg", filtered_catch_up)):
        path = os.path.join(sys.argv[2], name)
        if draw(rows, path):
            print("figure: " + path)
        else:
            print(f"plot.py: figure {name}: no rows for it in {sys.argv[1]}", file=sys.stderr)
            missing += 1
    sys.exit(1 if missing else 0)


if __name__ == "__main__":
    main()
