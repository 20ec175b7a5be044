"""The outputs of bench/peers.py: Markdown tables of ratios and raw figures,
the goal checks, the JSON record and the bar chart.

A ratio is our images per second over the peer's (above 1 means we are
faster). A cell reads "not available" when our build does not run the
operation yet, "n/a" when the peer has no such operation, and "error" when a
library failed (the message is in the JSON file).
"""

from __future__ import annotations

import json
import math
import pathlib
from dataclasses import dataclass

from peers_timing import MISSING, OK, Outcome

OURS = "ours"
COPY = "NumPy copy"

# Peer columns of each section, in table order.
SECTIONS = {
    "transforms": ["AlbumentationsX", "torchvision", COPY],
    "recipe": ["AlbumentationsX", "torchvision"],
    "codecs": ["Pillow", "OpenCV", "torchvision.io"],
}
TITLES = {
    "transforms": "Single transforms (p=1), one thread",
    "recipe": "Training recipe",
    "codecs": "Codecs, one thread",
}
COLORS = {"AlbumentationsX": "#d62728", "torchvision": "#1f77b4", COPY: "#7f7f7f",
          "Pillow": "#2ca02c", "OpenCV": "#9467bd", "torchvision.io": "#17becf"}


@dataclass
class Row:
    section: str
    name: str
    note: str
    outcomes: dict[str, Outcome]  # by library, OURS included

    def ratio(self, peer: str) -> float | None:
        ours, other = self.outcomes.get(OURS), self.outcomes.get(peer)
        if ours is None or other is None or ours.status != OK or other.status != OK:
            return None
        return ours.images_per_second / other.images_per_second

    def ratio_cell(self, peer: str) -> str:
        ours, other = self.outcomes.get(OURS), self.outcomes.get(peer)
        if ours is None or ours.status != OK:
            return ours.status if ours is not None else MISSING
        if other is None:
            return MISSING
        if other.status != OK:
            return other.status
        return f"{self.ratio(peer):.2f}"


def _rate(outcome: Outcome | None) -> str:
    if outcome is None:
        return MISSING
    if outcome.status != OK:
        return outcome.status
    value = outcome.images_per_second
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


def _table(header: list[str], lines: list[list[str]]) -> str:
    rows = [header, ["---"] * len(header), *lines]
    return "\n".join("| " + " | ".join(cell.replace("|", "/") for cell in row) + " |" for row in rows)


def ratio_table(rows: list[Row], section: str) -> str:
    peers = [p for p in SECTIONS[section] if any(p in row.outcomes for row in rows)]
    header = ["", "ours (img/s)"] + [f"ours / {p}" for p in peers] + ["notes"]
    lines = [[row.name, _rate(row.outcomes.get(OURS))] + [row.ratio_cell(p) for p in peers] + [row.note]
             for row in rows]
    return _table(header, lines)


def raw_table(rows: list[Row], section: str) -> str:
    peers = [p for p in SECTIONS[section] if any(p in row.outcomes for row in rows)]
    header = [""] + [f"{name} (img/s)" for name in [OURS, *peers]]
    lines = [[row.name] + [_rate(row.outcomes.get(name)) for name in [OURS, *peers]] for row in rows]
    return _table(header, lines)


def _thread_pairs(rows: list[Row]) -> list[tuple[str, Row, Row]]:
    """(input, one-thread row, two-thread row) of each recipe input measured both ways."""
    pairs = []
    for one in rows:
        if one.section == "recipe" and one.name.endswith(", 1 thread"):
            name = one.name.removesuffix(", 1 thread")
            two = next((r for r in rows if r.section == "recipe" and r.name == f"{name}, 2 threads"), None)
            if two is not None:
                pairs.append((name, one, two))
    return pairs


def thread_scaling(one: Row, two: Row, library: str) -> float | str:
    """Images per second on two threads over one thread, or why there is no figure."""
    a, b = one.outcomes.get(library), two.outcomes.get(library)
    if a is None or b is None:
        return MISSING
    if a.status != OK or b.status != OK:
        return a.status if a.status != OK else b.status
    return b.images_per_second / a.images_per_second


def scaling_table(rows: list[Row]) -> str:
    libraries = [OURS, *SECTIONS["recipe"]]
    lines = [[name] + [value if isinstance(value := thread_scaling(one, two, library), str) else f"{value:.2f}"
                       for library in libraries]
             for name, one, two in _thread_pairs(rows)]
    return _table(["input"] + [f"{name}, 2 threads / 1 thread" for name in libraries], lines)


@dataclass
class Goal:
    text: str
    value: float | None
    target: float

    @property
    def verdict(self) -> str:
        if self.value is None:
            return "not measured"
        return "met" if self.value >= self.target else "missed"

    def line(self) -> str:
        shown = "-" if self.value is None else f"{self.value:.2f}"
        return f"- {self.text}: {shown} (goal {self.target:.2f}): {self.verdict}"


def goals(rows: list[Row]) -> list[Goal]:
    """The issue's goals, for the rows that produced both figures."""
    found: list[Goal] = []
    for row in rows:
        if row.section != "transforms":
            continue
        for peer in ("AlbumentationsX", "torchvision"):
            if row.ratio(peer) is not None:
                found.append(Goal(f"{row.name} vs {peer}", row.ratio(peer), 1.1))
        if row.ratio(COPY) is not None:
            found.append(Goal(f"{row.name} vs a NumPy copy of its output", row.ratio(COPY), 1 / 1.1))
    for name, one, two in _thread_pairs(rows):
        found.append(Goal(f"recipe from {name}, 1 thread, vs AlbumentationsX", one.ratio("AlbumentationsX"), 1.5))
        scaling = thread_scaling(one, two, OURS)
        found.append(Goal(f"recipe from {name}, 2 threads over 1 thread",
                          None if isinstance(scaling, str) else scaling, 1.8))
    encode = next((row for row in rows if row.section == "codecs" and row.name == "JPEG encode"), None)
    if encode is not None:
        found.append(Goal("JPEG encode vs Pillow", encode.ratio("Pillow"), 1.0))
    return found


def markdown(rows: list[Row]) -> str:
    parts = []
    for section in SECTIONS:
        selected = [row for row in rows if row.section == section]
        if not selected:
            continue
        parts += [f"### {TITLES[section]}: ratios (ours / peer, above 1 means we are faster)", "",
                  ratio_table(selected, section), ""]
        if section == "recipe":
            parts += ["### Training recipe: thread scaling", "", scaling_table(selected), ""]
        parts += [f"### {TITLES[section]}: images per second", "", raw_table(selected, section), ""]
    found = goals(rows)
    if found:
        parts += ["### Goals", "", *[goal.line() for goal in found], ""]
    return "\n".join(parts)


def write_json(path: pathlib.Path, machine: dict, settings: dict, rows: list[Row]) -> None:
    record = {
        "machine": machine,
        "settings": settings,
        "rows": [{
            "section": row.section,
            "name": row.name,
            "note": row.note,
            "results": {name: outcome.to_json() for name, outcome in row.outcomes.items()},
            "ratios": {peer: row.ratio(peer) for peer in SECTIONS[row.section] if peer in row.outcomes},
        } for row in rows],
        "goals": [{"goal": g.text, "value": g.value, "target": g.target, "verdict": g.verdict} for g in goals(rows)],
    }
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(record, indent=1) + "\n")


def write_chart(path: pathlib.Path, rows: list[Row], title: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sections = [s for s in SECTIONS if any(row.section == s for row in rows)]
    heights = [max(2, sum(row.section == s for row in rows)) for s in sections]
    values = [r for row in rows for p in SECTIONS[row.section] if (r := row.ratio(p)) is not None]
    low, high = min([0.5, *values]), max([2.0, *values])
    limits = (2 ** math.floor(math.log2(low)), 2 ** math.ceil(math.log2(high)))
    figure, axes = plt.subplots(len(sections), 1, figsize=(10, 1.4 + 0.42 * sum(heights)), squeeze=False,
                                gridspec_kw={"height_ratios": heights})
    for axis, section in zip(axes[:, 0], sections):
        selected = [row for row in rows if row.section == section]
        peers = [p for p in SECTIONS[section] if any(p in row.outcomes for row in selected)]
        width = 0.8 / max(1, len(peers))
        for k, peer in enumerate(peers):
            bars = [(y - 0.4 + width * (k + 0.5), r) for y, row in enumerate(selected)
                    if (r := row.ratio(peer)) is not None]
            if not bars:
                continue
            positions, ratios = zip(*bars)
            axis.barh(positions, ratios, height=width, color=COLORS[peer], label=f"vs {peer}")
            for y, r in bars:
                axis.text(min(r, limits[1]) * 1.03, y, f"{r:.2f}", va="center", fontsize=6)
        labels = [row.name if row.outcomes[OURS].status == OK else f"{row.name} ({row.outcomes[OURS].status})"
                  for row in selected]
        axis.set_yticks(range(len(selected)), labels, fontsize=8)
        axis.set_ylim(len(selected) - 0.5, -0.5)
        axis.set_xscale("log", base=2)
        axis.set_xlim(*limits)
        axis.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda x, _: f"{x:g}x"))
        axis.axvline(1.0, color="black", linewidth=0.8)
        axis.set_title(TITLES[section], fontsize=10, loc="left")
        axis.grid(axis="x", alpha=0.3)
        if axis.get_legend_handles_labels()[0]:
            axis.legend(fontsize=8, loc="lower right")
    axes[-1, 0].set_xlabel("ours / peer, images per second (log scale; right of 1 means we are faster)")
    figure.suptitle(title, fontsize=10)
    figure.tight_layout(rect=(0, 0, 1, 0.985))
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=110)
    plt.close(figure)
