#!/usr/bin/env python3
"""Fills a workspace's changelist cache with COUNT submitted changes, as
`tavix fetch changelists` would have written them: cache/cls_<N>.json buckets
of 64 changes (ascending) and cache/cl-summary.json, each in the cache
envelope {"meta": {...}, "data": ...}. Every change has FILES files.

    bench/fill-cl-cache.py WORKSPACE [COUNT [FILES]]
"""
import datetime
import json
import os
import sys

WIDTH = 64


def bucket(change):
    if change <= WIDTH:
        return WIDTH
    return WIDTH * -(-change // WIDTH)


def write_whole(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, separators=(",", ":"))
    os.replace(tmp, path)


def envelope(data, ttw):
    now = datetime.datetime.now().astimezone().isoformat()
    return {"meta": {"timestamp": now, "ttl": 0, "ttw": ttw}, "data": data}


def entry(change, files):
    return {
        "change": change,
        "exchanges": [],
        "changelist": {
            "change": str(change),
            "changeType": "public",
            "client": "ws",
            "desc": f"Change {change}: art pass on level {change % 97}\n",
            "oldChange": "",
            "path": "//depot/...",
            "status": "submitted",
            "time": str(1_700_000_000 + change * 60),
            "user": "bench",
        },
        "files": [
            {"action": "edit", "depotFile": f"//depot/level{change % 97}/asset{change}_{i}.bin", "rev": "2",
             "type": "binary+l"}
            for i in range(files)
        ],
    }


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cache = os.path.join(sys.argv[1], ".tavix", "cache")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    os.makedirs(cache, exist_ok=True)
    buckets = {}
    for change in range(1, count + 1):
        buckets.setdefault(bucket(change), []).append(entry(change, files))
    for number, entries in buckets.items():
        write_whole(os.path.join(cache, f"cls_{number}.json"), envelope(entries, 0))
    write_whole(os.path.join(cache, "cl-summary.json"), envelope({"latestChange": count}, 3_600_000_000_000))


if __name__ == "__main__":
    main()
