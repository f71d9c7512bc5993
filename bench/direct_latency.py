"""Draws bench_direct's latency curve: p50 and p99 of each server against the
share of its own saturated rate it was driven at, on a log latency axis.

usage: /usr/bin/python3 bench/direct_latency.py FIGURES.csv OUT.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

NAMES = {"hub": "hub", "ideal": "ideal one-thread forwarder", "mosquitto": "mosquitto"}
COLOURS = {"hub": "#1f5fbf", "ideal": "#2a9d4b", "mosquitto": "#c2572b"}


def main(source, target):
    servers = {}
    with open(source, newline="") as f:
        for row in csv.DictReader(f):
            s = servers.setdefault(row["server"], {"max": float(row["max_pps"]), "points": []})
            s["points"].append((int(row["percent"]), float(row["p50_us"]), float(row["p99_us"])))
    fig, ax = plt.subplots(figsize=(9, 5.5), dpi=120)
    for name in ["hub", "ideal", "mosquitto"]:
        if name not in servers:
            continue
        s = servers[name]
        pts = sorted(s["points"])
        x = [p[0] for p in pts]
        colour = COLOURS[name]
        label = f"{NAMES[name]} (saturated {s['max'] / 1000:.0f}k packets/s)"
        ax.plot(x, [p[2] for p in pts], "-o", color=colour, label=f"{label}, p99")
        ax.plot(x, [p[1] for p in pts], "--s", color=colour, alpha=0.75, label=f"{label}, p50")
    ax.axhline(1000, color="#888888", linestyle=":", linewidth=1)
    ax.annotate("1 ms", xy=(0.99, 1000), xycoords=("axes fraction", "data"), ha="right", va="bottom",
                color="#666666")
    ax.set_yscale("log")
    ax.set_xticks([10, 25, 50, 75])
    ax.set_xlabel("load, % of the server's own saturated rate")
    ax.set_ylabel("send-to-arrival latency (µs, log scale)")
    ax.set_title("Direct packets, 64 connections, 100-byte payloads")
    ax.grid(True, which="both", axis="y", alpha=0.3)
    ax.legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(target)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
