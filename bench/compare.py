#!/usr/bin/env python3
"""Whole-process comparison of vorlrepair with what it cannot do without.

For each segment size and payload size it writes a clean and a torn segment
with walgen and then measures, alternating the programs and repeating each
measurement several times in one run:

  warm scan   vorlrepair on the clean segment, page cache warm, against the
              baseline program reading the file with read() and checksumming
              every byte (and, as a second figure, the same over a mapping);
  cold scan   the same, the segment's pages dropped before each run, against
              cat reading the file;
  repair      vorlrepair on the torn segment (a fresh copy for every run,
              made outside the timed region) against baseline + cp of the
              file + sync of the copy, each timed on its own and added up;
              with the copy as just written and with its pages dropped.

  fixed cost  vorlrepair on a directory of a few KiB with N idle processes
              on the host (`baseline --idle N`, default 10,000) against the
              same with none;
  check       vorlwal check of one segment against vorlrepair's scan of it,
              and of 8 segments of 128 MiB against the read limit of the
              same bytes on one core (`baseline FILE...`).

The scans and the checks, too, are made in both page-cache states: as just
written (warm) and with the pages dropped before each run (cold). It prints
the median of each ratio with its spread [min-max], the tool's throughput,
and its peak resident size (the child's VmHWM, read from /proc while it
runs); then the peak
resident size of a repair whose last frame announces 2^62 bytes. It names
the CRC-32C implementation the read limit uses. Every program runs under
`baseline --run`, which spawns it and reports wall time and peak RSS, so
both sides pay the same process start-up.

  bench/compare.py --build build/gcc [--runs 7] [--sizes 64M,1G]
                   [--payloads 64,1K,64K] [--work DIR] [--markdown]
                   [--idle N] [--no-cold] [--no-repair] [--no-fixed] [--no-check]

Build with -DCMAKE_BUILD_TYPE=Release first. The work directory (default: a
new one under /tmp) needs about three times the largest size free; it is
removed at the end.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

TARGETS = {"warm": {64: 1.9, 1024: 1.0, "other": 0.95}, "cold": {64: 1.25, "other": 1.15},
           "repair": 1.1, "rss_mib": 16, "fixed": 2.0, "check_one": 1.1, "check_multi": 0.3}

# The two page-cache states every measurement is made in: the file as just
# written (what a node holds before a crash without a reboot), and with its
# pages dropped before each run, so that it is read back from the disk (after
# a reboot).
STATES = ("written", "dropped")


def target_for(kind, payload):
    t = TARGETS[kind]
    return t.get(payload, t["other"])


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper().rstrip("B").rstrip("I")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def human(n):
    for unit, shift in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift} {unit}"
    return f"{n} B"


class Runner:
    def __init__(self, build):
        self.tool = os.path.join(build, "vorlrepair", "vorlrepair")
        self.walgen_bin = os.path.join(build, "tools", "walgen")
        self.baseline = os.path.join(build, "bench", "baseline")
        self.vorlwal = os.path.join(build, "vorlwal", "vorlwal")
        for p in (self.tool, self.walgen_bin, self.baseline, self.vorlwal):
            if not os.access(p, os.X_OK):
                sys.exit(f"compare: {p} not found; build the project first")

    def timed(self, *cmd):
        """Runs cmd under `baseline --run`; returns (seconds, peak RSS KiB)."""
        out = subprocess.run([self.baseline, "--run", *cmd], check=True,
                             capture_output=True, text=True).stdout.split()
        ns, rss, status = int(out[0]), int(out[1]), int(out[2])
        if status != 0:
            sys.exit(f"compare: {' '.join(cmd)} exited with status {status}")
        return ns / 1e9, rss

    def evict(self, path):
        subprocess.run([self.baseline, "--evict", path], check=True)

    def walgen(self, dirpath, size, payload, torn=0, segments=1):
        os.makedirs(dirpath, exist_ok=True)
        args = [self.walgen_bin, "--size", str(size), "--payload", str(payload)]
        if segments > 1:
            args += ["--segments", str(segments)]
        if torn:
            args += ["--torn", str(torn)]
        out = subprocess.run([*args, dirpath], check=True, capture_output=True, text=True)
        return out.stdout.split()[-1]


def fsync_file(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def copy_synced(src, dst):
    """A fresh, flushed copy, so a run starts with nothing dirty."""
    if os.path.exists(dst):
        os.remove(dst)
    shutil.copyfile(src, dst)
    fsync_file(dst)


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def ends_last_frame(clean, cut):
    """Whether `cut` is where the last frame of the clean segment begins.
    The torn segment is the clean one (walgen writes the same records for the
    same arguments) less a few bytes of its last frame."""
    with open(clean, "rb") as f:
        f.seek(cut)
        n = int.from_bytes(f.read(8), "little", signed=True)
    return cut + 8 + n == os.path.getsize(clean)


def median_ratio(pairs):
    return statistics.median(a / b for a, b in pairs)


def ratio_spread(pairs):
    ratios = [a / b for a, b in pairs]
    return min(ratios), max(ratios)


def measure_case(r, work, size, payload, runs, do_cold, do_repair):
    res = {"size": size, "payload": payload}
    clean_dir = os.path.join(work, "clean")
    torn_src_dir = os.path.join(work, "torn-src")
    torn_dir = os.path.join(work, "torn")
    for d in (clean_dir, torn_src_dir, torn_dir):
        shutil.rmtree(d, ignore_errors=True)
    clean = r.walgen(clean_dir, size, payload)
    # Cut inside the last frame's body.
    torn_src = r.walgen(torn_src_dir, size, payload, torn=max(1, payload // 2))
    fsync_file(clean)
    fsync_file(torn_src)
    res["bytes"] = os.path.getsize(clean)
    rss = []

    # Warm scan. One untimed pass warms the cache.
    r.timed("cat", clean)
    read_pairs, mmap_pairs, tool_times = [], [], []
    for i in range(runs):
        order = ["tool", "read", "mmap"] if i % 2 == 0 else ["mmap", "read", "tool"]
        t = {}
        for what in order:
            if what == "tool":
                t[what], kib = r.timed(r.tool, clean_dir)
                rss.append(kib)
            elif what == "read":
                t[what], _ = r.timed(r.baseline, clean)
            else:
                t[what], _ = r.timed(r.baseline, "--mmap", clean)
        read_pairs.append((t["tool"], t["read"]))
        mmap_pairs.append((t["tool"], t["mmap"]))
        tool_times.append(t["tool"])
    if os.path.getsize(clean) != res["bytes"]:
        sys.exit("compare: the clean segment was changed")
    res["warm_read"] = median_ratio(read_pairs)
    res["warm_read_spread"] = ratio_spread(read_pairs)
    res["warm_mmap"] = median_ratio(mmap_pairs)
    res["warm_mmap_spread"] = ratio_spread(mmap_pairs)
    res["warm_tool_s"] = statistics.median(tool_times)
    res["warm_read_s"] = statistics.median(b for _, b in read_pairs)

    if do_cold:
        pairs = []
        for i in range(runs):
            order = ["tool", "cat"] if i % 2 == 0 else ["cat", "tool"]
            t = {}
            for what in order:
                r.evict(clean)
                if what == "tool":
                    t[what], kib = r.timed(r.tool, clean_dir)
                    rss.append(kib)
                else:
                    t[what], _ = r.timed("cat", clean)
            pairs.append((t["tool"], t["cat"]))
        res["cold"] = median_ratio(pairs)
        res["cold_spread"] = ratio_spread(pairs)
        res["cold_tool_s"] = statistics.median(a for a, _ in pairs)
        res["cold_cat_s"] = statistics.median(b for _, b in pairs)

    for state in (STATES if do_repair else ()):
        os.makedirs(torn_dir, exist_ok=True)
        seg = os.path.join(torn_dir, os.path.basename(torn_src))
        backup = seg + ".broken"
        copy = seg + ".copy"
        full = os.path.getsize(torn_src)

        def fresh():
            copy_synced(torn_src, seg)
            if state == "dropped":
                r.evict(seg)

        def run_tool():
            fresh()
            remove(backup)
            t, kib = r.timed(r.tool, torn_dir)
            rss.append(kib)
            if not ends_last_frame(clean, os.path.getsize(seg)) or os.path.getsize(backup) != full:
                sys.exit("compare: the repair did not cut the torn segment as expected")
            remove(backup)
            return t

        def run_reference():
            fresh()
            remove(copy)
            t_read, _ = r.timed(r.baseline, seg)
            t_cp, _ = r.timed("cp", seg, copy)
            t_sync, _ = r.timed("sync", copy)
            remove(copy)
            return t_read + t_cp + t_sync

        pairs = []
        for i in range(runs):
            if i % 2 == 0:
                tool = run_tool()
                ref = run_reference()
            else:
                ref = run_reference()
                tool = run_tool()
            pairs.append((tool, ref))
        key = "repair" if state == "written" else "repair_dropped"
        res[key] = median_ratio(pairs)
        res[key + "_spread"] = ratio_spread(pairs)
        res[key + "_tool_s"] = statistics.median(a for a, _ in pairs)
        res[key + "_ref_s"] = statistics.median(b for _, b in pairs)
        remove(seg)

    res["rss_kib"] = max(rss)
    for d in (clean_dir, torn_src_dir, torn_dir):
        shutil.rmtree(d, ignore_errors=True)
    return res


def measure_huge_frame(r, work, size):
    """Peak RSS of repairing a segment whose last frame announces 2^62 bytes
    and holds 1 MiB of them."""
    d = os.path.join(work, "huge")
    shutil.rmtree(d, ignore_errors=True)
    seg = r.walgen(d, size, 1024)
    good = os.path.getsize(seg)
    with open(seg, "ab") as f:
        f.write((1 << 62).to_bytes(8, "little"))
        f.write(b"\x5a" * (1 << 20))
    fsync_file(seg)
    _, kib = r.timed(r.tool, d)
    if os.path.getsize(seg) != good:
        sys.exit("compare: the 2^62 frame was not cut off")
    shutil.rmtree(d, ignore_errors=True)
    return kib


def measure_fixed(r, work, runs, idle):
    """A run on a tiny directory with `idle` other processes on the host
    against the same run with none (the runs without come before and after
    the ones with, half each)."""
    d = os.path.join(work, "tiny")
    shutil.rmtree(d, ignore_errors=True)
    r.walgen(d, 4096, 64)
    r.timed(r.tool, d)
    alone = [r.timed(r.tool, d)[0] for _ in range(runs // 2 + 1)]
    proc = subprocess.Popen([r.baseline, "--idle", str(idle)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        ready = proc.stdout.readline().split()
        started = int(ready[1]) if len(ready) == 2 and ready[0] == "ready" else 0
        crowded = [r.timed(r.tool, d)[0] for _ in range(runs)]
    finally:
        proc.stdin.close()
        proc.wait()
    alone += [r.timed(r.tool, d)[0] for _ in range(runs - len(alone))]
    shutil.rmtree(d, ignore_errors=True)
    pairs = list(zip(crowded, alone))
    return {"idle": started, "ratio": median_ratio(pairs), "spread": ratio_spread(pairs),
            "alone_s": statistics.median(alone), "crowded_s": statistics.median(crowded)}


def measure_check(r, work, runs, size, payload):
    """vorlwal check of one segment against vorlrepair's scan of the same
    directory, and of 8 segments of 128 MiB against the read limit of their
    bytes on one core."""
    res = {}
    one = os.path.join(work, "check-one")
    shutil.rmtree(one, ignore_errors=True)
    seg = r.walgen(one, size, payload)
    fsync_file(seg)
    r.timed("cat", seg)
    for state in STATES:
        pairs = []
        for i in range(runs):
            order = ["check", "tool"] if i % 2 == 0 else ["tool", "check"]
            t = {}
            for what in order:
                if state == "dropped":
                    r.evict(seg)
                t[what], kib = (r.timed(r.vorlwal, "check", one) if what == "check"
                                else r.timed(r.tool, one))
                res["rss_kib"] = max(res.get("rss_kib", 0), kib)
            pairs.append((t["check"], t["tool"]))
        res["one_" + state] = (median_ratio(pairs), ratio_spread(pairs))
    shutil.rmtree(one, ignore_errors=True)

    multi = os.path.join(work, "check-multi")
    shutil.rmtree(multi, ignore_errors=True)
    r.walgen(multi, 128 << 20, payload, segments=8)
    files = sorted(os.path.join(multi, f) for f in os.listdir(multi) if f.endswith(".wal"))
    for f in files:
        fsync_file(f)
        r.timed("cat", f)
    for state in STATES:
        pairs = []
        for i in range(runs):
            order = ["check", "limit"] if i % 2 == 0 else ["limit", "check"]
            t = {}
            for what in order:
                if state == "dropped":
                    for f in files:
                        r.evict(f)
                if what == "check":
                    t[what], kib = r.timed(r.vorlwal, "check", multi)
                    res["rss_kib"] = max(res.get("rss_kib", 0), kib)
                else:
                    t[what], _ = r.timed(r.baseline, *files)
            pairs.append((t["check"], t["limit"]))
        res["multi_" + state] = (median_ratio(pairs), ratio_spread(pairs))
        res["multi_check_s_" + state] = statistics.median(a for a, _ in pairs)
        res["multi_limit_s_" + state] = statistics.median(b for _, b in pairs)
    res["multi_bytes"] = sum(os.path.getsize(f) for f in files)
    shutil.rmtree(multi, ignore_errors=True)
    return res


def fmt_ratio(value, target, spread):
    mark = "ok" if value <= target else "MISSED"
    return f"{value:.2f} [{spread[0]:.2f}-{spread[1]:.2f}] (<= {target}, {mark})"


def report_extra(crc_impl, fixed, check, check_size, payload):
    print(f"read limit: read() of 256 KiB + CRC-32C ({crc_impl}, the fastest here)")
    if fixed is not None:
        print(f"fixed cost: a run on a 4 KiB directory with {fixed['idle']} idle processes / "
              f"with none: " + fmt_ratio(fixed["ratio"], TARGETS["fixed"], fixed["spread"]) +
              f"; median {fixed['crowded_s'] * 1e3:.1f} ms / {fixed['alone_s'] * 1e3:.1f} ms")
    if check is not None:
        for state in STATES:
            one, multi = check["one_" + state], check["multi_" + state]
            print(f"[{state}] vorlwal check of one {human(check_size)} segment "
                  f"({human(payload)} payloads) / vorlrepair's scan: " +
                  fmt_ratio(one[0], TARGETS["check_one"], one[1]))
            print(f"[{state}] vorlwal check of 8 segments of 128 MiB / read limit of the same "
                  f"bytes on one core: " + fmt_ratio(multi[0], TARGETS["check_multi"], multi[1]) +
                  f"; median {check['multi_check_s_' + state]:.3f} s / "
                  f"{check['multi_limit_s_' + state]:.3f} s")
        mark = "ok" if check["rss_kib"] / 1024 <= TARGETS["rss_mib"] else "MISSED"
        print(f"peak RSS of vorlwal check and its scans: {check['rss_kib'] / 1024:.1f} MiB "
              f"(<= {TARGETS['rss_mib']}, {mark})")


def report(results, huge, markdown):
    cols = ["segment", "payload", "warm scan / read()", "warm scan / mmap", "cold scan / cat",
            "repair / (read+cp+sync), written", "repair, dropped", "warm scan GiB/s",
            "peak RSS MiB"]
    rows = []
    for res in results:
        gib_s = res["bytes"] / res["warm_tool_s"] / (1 << 30)
        rows.append([
            human(res["size"]), human(res["payload"]),
            fmt_ratio(res["warm_read"], target_for("warm", res["payload"]),
                      res["warm_read_spread"]),
            f"{res['warm_mmap']:.2f}",
            fmt_ratio(res["cold"], target_for("cold", res["payload"]), res["cold_spread"])
            if "cold" in res else "-",
            fmt_ratio(res["repair"], TARGETS["repair"], res["repair_spread"])
            if "repair" in res else "-",
            fmt_ratio(res["repair_dropped"], TARGETS["repair"], res["repair_dropped_spread"])
            if "repair_dropped" in res else "-",
            f"{gib_s:.2f}",
            f"{res['rss_kib'] / 1024:.1f}",
        ])
    if markdown:
        print("| " + " | ".join(cols) + " |")
        print("|" + "---|" * len(cols))
        for row in rows:
            print("| " + " | ".join(row) + " |")
    else:
        widths = [max(len(c), *(len(row[i]) for row in rows)) for i, c in enumerate(cols)]
        print("  ".join(c.ljust(w) for c, w in zip(cols, widths)))
        for row in rows:
            print("  ".join(v.ljust(w) for v, w in zip(row, widths)))
    print()
    print("median seconds (tool / reference):")
    for res in results:
        parts = [f"warm {res['warm_tool_s']:.4f}/{res['warm_read_s']:.4f}"]
        if "cold" in res:
            parts.append(f"cold {res['cold_tool_s']:.4f}/{res['cold_cat_s']:.4f}")
        if "repair" in res:
            parts.append(f"repair {res['repair_tool_s']:.4f}/{res['repair_ref_s']:.4f}")
        if "repair_dropped" in res:
            parts.append(f"repair dropped {res['repair_dropped_tool_s']:.4f}/"
                         f"{res['repair_dropped_ref_s']:.4f}")
        print(f"  {human(res['size'])}, {human(res['payload'])} payloads: " + ", ".join(parts))
    # Time linear in size: nanoseconds per byte of the warm scan at each size.
    by_payload = {}
    for res in results:
        by_payload.setdefault(res["payload"], []).append(
            (res["size"], res["warm_tool_s"] * 1e9 / res["bytes"]))
    lines = []
    for payload, points in sorted(by_payload.items()):
        if len(points) > 1:
            lines.append(f"  {human(payload)} payloads: " +
                         ", ".join(f"{human(s)} {ns:.3f} ns/B" for s, ns in sorted(points)))
    if lines:
        print("warm scan time per byte by segment size:")
        print("\n".join(lines))
    if huge is not None:
        size, kib = huge
        mark = "ok" if kib / 1024 <= TARGETS["rss_mib"] else "MISSED"
        print(f"peak RSS repairing a {human(size)} segment whose last frame announces 2^62 bytes: "
              f"{kib / 1024:.1f} MiB (<= {TARGETS['rss_mib']}, {mark})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/gcc", help="build directory (Release)")
    ap.add_argument("--runs", type=int, default=7, help="repetitions of each measurement")
    ap.add_argument("--sizes", default="64M,1G", help="segment sizes, comma-separated")
    ap.add_argument("--payloads", default="64,1K,64K", help="payload sizes, comma-separated")
    ap.add_argument("--work", help="work directory (default: a new one under /tmp)")
    ap.add_argument("--no-cold", action="store_true", help="skip the cold scans")
    ap.add_argument("--no-repair", action="store_true", help="skip the repairs")
    ap.add_argument("--markdown", action="store_true", help="print the table in Markdown")
    ap.add_argument("--idle", type=int, default=10000,
                    help="idle processes for the fixed-cost row")
    ap.add_argument("--no-fixed", action="store_true", help="skip the fixed-cost row")
    ap.add_argument("--no-check", action="store_true", help="skip the vorlwal check rows")
    args = ap.parse_args()

    r = Runner(args.build)
    sizes = [parse_size(s) for s in args.sizes.split(",")]
    payloads = [parse_size(p) for p in args.payloads.split(",")]
    work = args.work or tempfile.mkdtemp(prefix="vorl-bench-", dir="/tmp")
    os.makedirs(work, exist_ok=True)
    free = shutil.disk_usage(work).free
    if free < 3 * max(sizes) + (256 << 20):
        sys.exit(f"compare: {work} has {free >> 20} MiB free, needs about {3 * max(sizes) >> 20}")
    results = []
    try:
        for size in sizes:
            for payload in payloads:
                print(f"measuring {human(size)} segment, {human(payload)} payloads ...",
                      file=sys.stderr, flush=True)
                results.append(measure_case(r, work, size, payload, args.runs,
                                            not args.no_cold, not args.no_repair))
        huge = None if args.no_repair else (max(sizes), measure_huge_frame(r, work, max(sizes)))
        fixed = None
        if not args.no_fixed:
            print(f"measuring the fixed cost with {args.idle} idle processes ...", file=sys.stderr,
                  flush=True)
            fixed = measure_fixed(r, work, args.runs, args.idle)
        check = None
        if not args.no_check:
            print("measuring vorlwal check ...", file=sys.stderr, flush=True)
            check = measure_check(r, work, args.runs, max(sizes), payloads[0])
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    crc_impl = subprocess.run([r.baseline, "--crc"], check=True, capture_output=True,
                              text=True).stdout.strip()
    report(results, huge, args.markdown)
    report_extra(crc_impl, fixed, check, max(sizes), payloads[0])


if __name__ == "__main__":
    main()
