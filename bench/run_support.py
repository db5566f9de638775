#!/usr/bin/env python3
"""Small helpers for bench/run: data sets, curl configurations and the report.

    run_support.py port
    run_support.py quick-tree DIR MEGABYTES
    run_support.py small-tree DIR
    run_support.py pick-changed DIR PERCENT            (prints relative names, one a line)
    run_support.py change DIR NAME...                 (changes each file the same way, in place)
    run_support.py cut DIR NAME...                    (takes 4 KiB out of each file's middle, in place)
    run_support.py digest-bytes DIR NAME...           (the block digests' bytes of those files)
    run_support.py sent LOG SKIP                      (bytes sent by the connections logged after SKIP)
    run_support.py counter METRICS_URL                (aus-server's count of bytes sent)
    run_support.py kill-at METRICS_URL BYTES LOG COMMAND...  (SIGKILLs COMMAND once that count reaches BYTES)
    run_support.py subset FROM TO MEGABYTES
    run_support.py curl-configs DIR URL_BASE OUT_PREFIX COUNT
    run_support.py resolve RESULTS_JSON OUT_JSON  (one tree's hyperfine exports to their medians)
    run_support.py report TREE_JSON...           (one table of every tree)
"""
import json
import math
import os
import re
import subprocess
import time
import urllib.request
import random
import socket
import statistics
import sys
import urllib.parse

CACHE_NAME = "Update.db"
BLOCK_CACHE_NAME = "UpdateBlocks.db"


def files_of(root):
    """Relative paths of the regular files below root, sorted, without the list cache."""
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append(os.path.relpath(path, root))
    return sorted(name for name in found if name not in (CACHE_NAME, BLOCK_CACHE_NAME))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        print(probe.getsockname()[1])


def quick_tree(root, megabytes):
    """A fixed mix like a game's data: many small files, some medium, a few large."""
    rng = random.Random(20240601)
    budget = megabytes * 1000 * 1000
    sizes = [8 << 20, 5 << 20, 3 << 20]
    while sum(sizes) < budget:
        kind = rng.random()
        if kind < 0.70:
            sizes.append(rng.randint(512, 32 << 10))
        elif kind < 0.95:
            sizes.append(rng.randint(32 << 10, 512 << 10))
        else:
            sizes.append(rng.randint(512 << 10, 3 << 20))
    for i, size in enumerate(sizes):
        directory = os.path.join(root, "data%02d" % (i % 12), "sub%d" % (i % 5))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "file%05d.dat" % i), "wb") as out:
            out.write(rng.randbytes(size))


def small_tree(root):
    """16,200 files in 540 folders, sizes drawn log-normal around a median of
    1.9 KB (mean about 11 KB, a few up to 8 MB): the shape of a game's data of
    many small scripts, sprites, sounds and level files."""
    rng = random.Random(20261213)
    count = 16200
    for i in range(count):
        size = min(int(rng.lognormvariate(7.55, 1.9)) + 1, 8 << 20)
        directory = os.path.join(root, "pack%02d" % (i % 18), "set%02d" % (i // 18 % 30))
        os.makedirs(directory, exist_ok=True)
        # Compressible like real assets, not random noise: a repeated
        # random block, so no two files are alike.
        block = rng.randbytes(min(size, 4096))
        with open(os.path.join(directory, "item%05d.dat" % i), "wb") as out:
            out.write((block * (size // len(block) + 1))[:size])


def pick_changed(root, percent):
    names = files_of(root)
    step = max(1, round(100 / percent))
    picked = names[step // 2 :: step] or names[:1]
    print("\n".join(picked))


def change(root, names):
    """Overwrites 4 KiB in the middle of each file (the whole file when smaller),
    the way a patch touches part of an asset; the size stays."""
    rng = random.Random(99)
    for name in names:
        path = os.path.join(root, name)
        size = os.path.getsize(path)
        length = min(size, 4096)
        with open(path, "r+b") as f:
            f.seek((size - length) // 2)
            f.write(rng.randbytes(length))


def cut(root, names):
    """Takes 4 KiB out of the middle of each file (all of it when smaller): the
    file in the deployment is then this one with 4 KiB inserted."""
    for name in names:
        path = os.path.join(root, name)
        with open(path, "rb") as f:
            data = f.read()
        length = min(len(data), 4096)
        start = (len(data) - length) // 2
        with open(path, "wb") as f:
            f.write(data[:start] + data[start + length :])


# What the launcher asks block digests for: files above this size, in blocks of
# this size, each digest 16 bytes.
DELTA_ABOVE = 16 * 1024
BLOCK_SIZE = 4096
DIGEST_SIZE = 16


def digest_bytes(root, names):
    total = 0
    for name in names:
        size = os.path.getsize(os.path.join(root, name))
        if size > DELTA_ABOVE:
            total += math.ceil(size / BLOCK_SIZE) * DIGEST_SIZE
    print(total)


SENT = re.compile(r"^.*connection .*, (\d+) bytes sent, ")


def sent(log, skip):
    """The bytes that aus-server's connections logged after the first `skip`
    sent, and how many connections were logged: one line each."""
    total = 0
    count = 0
    with open(log, errors="replace") as f:
        for line in f:
            match = SENT.match(line)
            if match:
                count += 1
                if count > skip:
                    total += int(match.group(1))
    print(total, count)


def sent_counter(url):
    with urllib.request.urlopen(url, timeout=5) as reply:
        for line in reply.read().decode().splitlines():
            if line.startswith("aus_server_sent_bytes_total"):
                return int(float(line.split()[-1]))
    raise SystemExit("run_support.py: no sent-bytes counter at " + url)


def kill_at(url, wanted, log, command):
    """Runs the command and kills it with SIGKILL once the server's count of
    bytes sent reaches `wanted`; prints the count then and "killed", or
    "ended" when the command ended first. Starting the command here, after
    this interpreter's own start, lets a fast install be caught too."""
    with open(log, "wb") as out:
        child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 300
    while True:
        now = sent_counter(url)
        if now >= wanted or time.monotonic() > deadline:
            child.kill()
            child.wait()
            print(now, "killed")
            return
        if child.poll() is not None:
            print(now, "ended")
            return


def subset(source, target, megabytes):
    """Every k-th file up to the budget, so the subset keeps the tree's mix of sizes."""
    names = files_of(source)
    budget = megabytes * 1000 * 1000
    total = sum(os.path.getsize(os.path.join(source, n)) for n in names)
    step = max(1, int(total / budget))
    taken = 0
    for name in names[::step]:
        size = os.path.getsize(os.path.join(source, name))
        if taken + size > budget and taken > 0:
            continue
        os.makedirs(os.path.dirname(os.path.join(target, name)) or target, exist_ok=True)
        with open(os.path.join(source, name), "rb") as src, open(os.path.join(target, name), "wb") as dst:
            dst.write(src.read())
        taken += size
    print(taken)


def curl_configs(root, url_base, prefix, count):
    """Deals the files to COUNT curl processes, the largest first to the lightest."""
    names = files_of(root)
    sized = sorted(((os.path.getsize(os.path.join(root, n)), n) for n in names), reverse=True)
    loads = [0] * count
    configs = [[] for _ in range(count)]
    for size, name in sized:
        k = loads.index(min(loads))
        loads[k] += size
        url = url_base + "/" + urllib.parse.quote(name)
        configs[k].append('url = "%s"\noutput = "%s"\n' % (url, name.replace("\\", "\\\\").replace('"', '\\"')))
    for k in range(count):
        with open("%s%d.cfg" % (prefix, k), "w") as out:
            out.write("".join(configs[k]))


def shown(seconds):
    return "%.1f ms" % (seconds * 1000) if seconds < 1 else "%.2f s" % seconds


def median_of(path):
    with open(path) as f:
        return statistics.median(json.load(f)["results"][0]["times"])


def resolve(results_path, out_path):
    """Replaces each hyperfine export that a tree's results name by its median, in seconds."""
    with open(results_path) as f:
        results = json.load(f)
    for row in results["rows"]:
        row["ours"] = median_of(row["ours"])
        for peer in row["peers"]:
            peer["theirs"] = median_of(peer.pop("json"))
    with open(out_path, "w") as out:
        json.dump(results, out)


def goal_of(peer, ratio):
    """The goal a peer's row is held to and whether the ratio meets it: at
    least `faster` times as fast (1 when not given), or within `within` times."""
    if "within" in peer:
        limit = peer["within"]
        return "within %gx: %s" % (limit, "met" if ratio >= 1.0 / limit else "MISSED")
    factor = peer.get("faster", 1.0)
    label = "faster" if factor == 1.0 else "%gx faster" % factor
    return "%s: %s" % (label, "met" if ratio >= factor else "MISSED")


def report(paths):
    """Prints one markdown table of every tree's medians, then their footprints."""
    trees = []
    for path in paths:
        with open(path) as f:
            trees.append(json.load(f))
    for number, tree in enumerate(trees, 1):
        print("Tree %d: %s, %d files, %d MB, on tmpfs; load average %s"
              % (number, tree["tree"], tree["files"], tree["bytes"] // 1000000, tree["load"]))
    print()
    print("| workload | tree | ours | ours MB/s | aus-server sent | against | theirs | theirs MB/s"
          " | speed ratio (theirs / ours) | goal |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    names = []
    for tree in trees:
        for row in tree["rows"]:
            key = row["name"].split(" (")[0]
            if key not in names:
                names.append(key)
    for key in names:
        for number, tree in enumerate(trees, 1):
            for row in tree["rows"]:
                if row["name"].split(" (")[0] != key:
                    continue
                ours = row["ours"]
                megabytes = row.get("bytes", 0) / 1e6
                ours_rate = "%.0f" % (megabytes / ours) if megabytes else "-"
                wire = "%.3f MB" % (row["sent"] / 1e6) if "sent" in row else "-"
                first = True
                for peer in row["peers"]:
                    theirs = peer["theirs"]
                    theirs_rate = "%.0f" % (megabytes / theirs) if megabytes else "-"
                    ratio = theirs / ours
                    print(
                        "| %s | %s | %s | %s | %s | %s | %s | %s | %.2f | %s |"
                        % (
                            row["name"] if first else "",
                            number if first else "",
                            shown(ours) if first else "",
                            ours_rate if first else "",
                            wire if first else "",
                            peer["name"],
                            shown(theirs),
                            theirs_rate,
                            ratio,
                            goal_of(peer, ratio),
                        )
                    )
                    first = False
    print()
    print("| limit or footprint | tree | figure | goal |")
    print("|---|---|---|---|")
    for number, tree in enumerate(trees, 1):
        for item in tree["footprint"]:
            goal = ""
            if len(item) == 4:
                goal = "< %g MB: %s" % (item[3], "met" if item[2] < item[3] else "MISSED")
            elif len(item) == 5:
                # A bound in bytes, with the words that say how it was made.
                goal = "at most %s: %s" % (item[4], "met" if item[2] <= item[3] else "MISSED")
            print("| %s | %d | %s | %s |" % (item[0], number, item[1], goal))


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "port":
        free_port()
    elif command == "quick-tree":
        quick_tree(argv[2], int(argv[3]))
    elif command == "small-tree":
        small_tree(argv[2])
    elif command == "pick-changed":
        pick_changed(argv[2], float(argv[3]))
    elif command == "change":
        change(argv[2], argv[3:])
    elif command == "cut":
        cut(argv[2], argv[3:])
    elif command == "digest-bytes":
        digest_bytes(argv[2], argv[3:])
    elif command == "sent":
        sent(argv[2], int(argv[3]))
    elif command == "counter":
        print(sent_counter(argv[2]))
    elif command == "kill-at":
        kill_at(argv[2], int(argv[3]), argv[4], argv[5:])
    elif command == "subset":
        subset(argv[2], argv[3], int(argv[4]))
    elif command == "curl-configs":
        curl_configs(argv[2], argv[3], argv[4], int(argv[5]))
    elif command == "resolve":
        resolve(argv[2], argv[3])
    elif command == "report":
        report(argv[2:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
