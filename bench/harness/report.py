# SPDX-License-Identifier: ISC
"""The tables and the pictures, drawn from a run's JSON alone."""
import os

from . import stats


def transfer_value(v):
    """goodput resent delay(mean/max), as the tables show a transfer."""
    if not v:
        return "failed"
    g = "-" if v.get("goodput") is None else f"{v['goodput']:.3f}"
    r = "-" if v.get("resent_pct") is None else f"{v['resent_pct']:.2f}%"
    if v.get("delay_ms") is None:
        d = "lost"
    else:
        d = f"{v['delay_ms']:.1f}/{v['delay_max_ms']:.1f} ms"
    text = f"{g} {r} {d}"
    if v.get("lost"):
        text += f", {v['lost']}/{v['pings']} lost"
    return text


def restore_value(v):
    """ratio (ours s; theirs s)."""
    if not v or v.get("ratio") is None:
        return "failed"
    return f"{v['ratio']:.3f} ({v['shaper_s']:.2f} s; tc + nft {v['tools_s']:.2f} s)"


def value_text(row):
    """A row's value column: its own text, or a transfer's or a restore's
    figures."""
    if "shown" in row:
        return row["shown"]
    if row["group"] == "restore":
        return restore_value(row.get("values"))
    return transfer_value(row.get("values"))


def is_transfer(row):
    return "shown" not in row and row["group"] != "restore"


def rows_table(rows, head):
    """One table: figure, value (headed HEAD), target, met, each column as
    wide as its widest entry."""
    lines = [("figure", head, "target", "met")]
    lines += [(row["figure"], value_text(row), stats.describe(row.get("target")), row["met"])
              for row in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(3)]
    return "\n".join(" ".join(f"{cell:<{w}}" for cell, w in zip(line, widths)) + " " + line[3]
                     for line in lines)


def table(rows):
    """The rows as text: a table for transfers, and one for the rest."""
    transfers = [r for r in rows if is_transfer(r)]
    others = [r for r in rows if not is_transfer(r)]
    parts = []
    if transfers:
        parts.append(rows_table(transfers, "goodput resent delay(mean/max)"))
    if others:
        parts.append(rows_table(others, "value"))
    return "\n\n".join(parts)


# The README's one table: a row for each of these figures, the newest run's
# where several runs measured it, so that a newcomer sees what a limit
# holds, what many busy limits get and what many limits cost (the flow
# queues' row, too wide for it, is the README's picture),
# with tc's layout beside where the same run measured it.  The full tables
# are in docs/benchmarks.md.
HEADLINES = (
    "curl reads, 1 MiB/s, cubic, 20 ms, shaper",
    "curl reads, 1 MiB/s, cubic, 20 ms, tc",
    "curl writes, 1 MiB/s, bbr, shaper",
    "curl writes, 1 MiB/s, bbr, tc",
    "iperf3 local reads, 1 GiB/s, bbr, shaper",
    "iperf3 local reads, 1 GiB/s, bbr, tc",
    "16 x iperf3 local writes, 50 MiB/s, bbr, 15 cores",
    "200 downloads at once, 1 MiB/s each, among 10,000 read limits",
    "scale: unlimited TCP writes, 10,000 / none",
    "scale: unlimited TCP reads, 10,000 / none",
    "restore 100000 rw limits / tc + nft on 14 devices",
    "restore 100000 rw limits, half IPv6 / tc + nft on 14 devices",
    "list -s of 100000 / tc -s class show + nft list map",
    "reload 10,000, 300 changes / flush + restore",
)


def headline(rows):
    """The table of HEADLINES: for each figure, the last of ROWS (which come
    oldest run first) that has it; a figure no run measured is left out."""
    newest = {row["figure"]: row for row in rows}
    return rows_table([newest[f] for f in HEADLINES if f in newest], "value")


def readme(text, rows):
    """TEXT (the README or docs/benchmarks.md) with each block that follows
    a line "<!-- iprate-bench table GROUP,... -->" made again, a fenced
    table of those groups' rows, and each that follows a line
    "<!-- iprate-bench headline -->", the table of HEADLINES."""
    out, lines, i = [], text.split("\n"), 0
    while i < len(lines):
        out.append(lines[i])
        words = lines[i].split()
        if words[:2] == ["<!--", "iprate-bench"] and i + 1 < len(lines) \
                and lines[i + 1] == "```":
            made = None
            if words[2:3] == ["table"]:
                groups = words[3].split(",")
                made = table([r for r in rows if r["group"] in groups])
            elif words[2:] == ["headline", "-->"]:
                made = headline(rows)
            if made is not None:
                end = lines.index("```", i + 2)
                out.extend(["```", made, "```"])
                i = end
        i += 1
    return "\n".join(out)


def missed(rows):
    return sum(1 for row in rows if row["met"] == "MISSED")


def plots(rows, into):
    """docs/ramp.png and docs/delay.png, from the ramp and paths rows.
    Needs matplotlib (Debian's python3-matplotlib)."""
    import matplotlib  # pylint: disable=import-outside-toplevel
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt  # pylint: disable=import-outside-toplevel

    os.makedirs(into, exist_ok=True)
    made = []
    ramp = [r for r in rows if r["group"] == "ramp" and r.get("trace")]
    if ramp:
        fig, ax = plt.subplots(figsize=(8, 4.5))
        for row in ramp:
            t, b = zip(*row["trace"])
            rates = [(b[i] - b[i - 1]) / (t[i] - t[i - 1]) / 1048576 for i in range(1, len(t))]
            ax.plot(t[1:], rates, label=row["layout"], linewidth=1.2)
        ax.axhline(1.0, color="grey", linestyle=":", linewidth=1, label="the limit")
        ax.set_xlabel("seconds from the request")
        ax.set_ylabel("MiB/s received, over each 0.1 s")
        first = ramp[0]
        ax.set_title(f"A download through a 1 MiB/s read limit, from a cold start "
                     f"({first['cc']}, {first['rtt_ms']} ms round trip)")
        ax.legend()
        ax.grid(alpha=0.3)
        path = os.path.join(into, "ramp.png")
        fig.tight_layout()
        fig.savefig(path, dpi=100)
        plt.close(fig)
        made.append(path)
    pairs = [(cc, [r for r in rows if r["group"] == "paths" and r["kind"] == "reads"
                   and r["rate"] == 1048576 and r["rtt_ms"] == 20 and r["cc"] == cc
                   and r.get("pings")]) for cc in ("bbr", "cubic")]
    pairs = [(cc, found) for cc, found in pairs if found]
    if pairs:
        fig, axes = plt.subplots(1, len(pairs), figsize=(8, 4), sharey=True, squeeze=False)
        for ax, (cc, found) in zip(axes[0], pairs):
            for row in found:
                seq, rtt = zip(*row["pings"])
                ax.plot([s * 0.2 for s in seq], rtt, label=row["layout"], linewidth=1.2)
            ax.set_title(f"{cc}")
            ax.set_xlabel("seconds into the download")
            ax.grid(alpha=0.3)
            ax.legend()
        axes[0][0].set_ylabel("ping round trip, ms")
        fig.suptitle("Pings through a 1 MiB/s read limit during a download, 20 ms path")
        path = os.path.join(into, "delay.png")
        fig.tight_layout()
        fig.savefig(path, dpi=100)
        plt.close(fig)
        made.append(path)
    restores = [r for r in rows if r["group"] == "restore" and r.get("values")]
    if restores:
        fig, ax = plt.subplots(figsize=(8, 4.5))
        # A point a count: the newest run's, the shaper's from the spread
        # rows where a count has both.
        newest = {}
        for r in sorted(restores, key=lambda r: (r.get("started", ""), r["peer"] == "spread")):
            newest[r["peer"], r["count"]] = r
            newest["shaper", r["count"]] = r
        series = {key: sorted((n, r["values"]["tools_s" if key != "shaper" else "shaper_s"])
                              for (k, n), r in newest.items() if k == key)
                  for key in ("shaper", "spread", "one")}
        ax.plot(*zip(*series["shaper"]), marker="o", label="iprate-shaper restore")
        if series["spread"]:
            ax.plot(*zip(*series["spread"]), marker="s",
                    label="tc -batch + nft -f, as many devices")
        if series["one"]:
            last = series["one"][-1][0]
            ax.plot(*zip(*series["one"]), marker="^",
                    label=f"tc -batch + nft -f, one device a side (measured up to {last:,}; "
                          "a device holds 40,958 classes at most)")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("rw limits restored")
        ax.set_ylabel("seconds")
        ax.set_title("Restore time against the number of limits")
        ax.legend()
        ax.grid(alpha=0.3, which="both")
        path = os.path.join(into, "restore.png")
        fig.tight_layout()
        fig.savefig(path, dpi=100)
        plt.close(fig)
        made.append(path)
    made.extend(capacity_plot(plt, rows, into))
    made.extend(flows_plot(plt, rows, into))
    return made


def flows_plot(plt, rows, into):
    """docs/flows.png: the round trips of pings beside a CUBIC download
    through a 1 MiB/s read limit over 20 ms, from the WARM-th second on,
    with flow queues, with the one FIFO and in tc's layout."""
    found = [r for r in rows if r["group"] == "flows" and r.get("series")]
    if not found:
        return []
    row = found[0]
    fig, ax = plt.subplots(figsize=(9, 4.2))
    for key, label in (("fifo", "one FIFO (no monitor)"), ("tc", "tc's layout"),
                       ("flows", "flow queues")):
        points = row["series"][key]
        ax.plot([t for t, _ in points], [r for _, r in points], marker=".", markersize=3,
                linewidth=0.8, label=label)
    ax.set_xlabel("seconds, from the first ping (the download's fourth second)")
    ax.set_ylabel("ping round trip, ms")
    ax.set_ylim(bottom=0)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    ax.set_title(row["figure"])
    path = os.path.join(into, "flows.png")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return [path]


def capacity_plot(plt, rows, into):
    """docs/capacity.png: the total goodput of K busy limits against K,
    for the shaper, the one-HTB layout and no limits, local writes and
    reads at 50 MiB/s (BBR)."""
    found = [r for r in rows if r["group"] == "capacity" and not r.get("many")
             and r["path"] == "local" and r["cc"] == "bbr" and r["rate"] == 50 * 1048576
             and r.get("values")]
    if not found:
        return []
    fig, axes = plt.subplots(1, 2, figsize=(9, 4.2), sharey=True, squeeze=False)
    for ax, direction in zip(axes[0], ("w", "r")):
        mine = sorted((r for r in found if r["direction"] == direction),
                      key=lambda r: r["busy"])
        if not mine:
            continue
        ks = [r["busy"] for r in mine]
        # The shaper last and dashed, where it lies on the one-HTB line.
        for key, label, marker, style in (("none", "no limits", "^", "-"),
                                          ("one_htb", "one HTB on one IFB", "s", "-"),
                                          ("total", "the shaper", "o", "--")):
            ax.plot(ks, [(r["values"].get(key) or 0) * 8 / 1e9 for r in mine], marker=marker,
                    linestyle=style, label=label, markersize=4 if key == "total" else 7)
        ax.plot(ks, [k * 50 * 1048576 * 0.955 * 8 / 1e9 for k in ks], linestyle=":",
                color="grey", label="the limits' sum (goodput)")
        ax.set_yscale("log")
        ax.set_title(f"local {'writes' if direction == 'w' else 'reads'}, 50 MiB/s each, bbr")
        ax.set_xlabel("busy limits, a transfer each")
        ax.grid(alpha=0.3, which="both")
    axes[0][0].set_ylabel("total goodput, Gbit/s")
    axes[0][0].legend(fontsize=8)
    fig.suptitle(f"Many busy limits at once ({found[0]['figure'].rsplit(', ', 1)[-1]})")
    path = os.path.join(into, "capacity.png")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return [path]
