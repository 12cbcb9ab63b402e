"""Extract records from a directory of XML files on a Dask cluster.

    python examples/dask_directory.py DIR [--tag TAG] [--scheduler ADDRESS] [--workers N]

Without --scheduler it starts a LocalCluster of worker processes on this
machine; with one it uses that cluster (for example tcp://scheduler:8786).
Each worker parses whole files, or streams a large one with iterparse and
clears what it has read, and sends back plain records: one JSON object per
matching element is printed, in file order.
"""

import argparse
import glob
import json
import os
import sys

from xml.sylvex import Sylvex

# Larger files are streamed, so a worker's memory stays flat whatever their size.
STREAM_ABOVE = 8 * 1024 * 1024


def record(path, elem):
    """What is sent back for one element: plain values, cheap to move between processes."""
    return {
        "file": path,
        "tag": elem.tag,
        "attrib": dict(elem.attrib),
        "text": (elem.text or "").strip(),
    }


def extract(path, tag):
    """Records of every element called tag in one file (runs on a worker)."""
    if os.path.getsize(path) > STREAM_ABOVE:
        return extract_streaming(path, tag)
    root = Sylvex.parse(path).getroot()
    return [record(path, elem) for elem in root.iter(tag)]


def extract_streaming(path, tag):
    records = []
    root = None
    depth = 0
    for event, elem in Sylvex.iterparse(path, events=("start", "end")):
        if event == "start":
            if root is None:
                root = elem
            depth += 1
            continue
        depth -= 1
        if elem.tag == tag:
            records.append(record(path, elem))
        if depth == 1:
            del root[:]  # a finished child of the root: nothing in it is needed again
    return records


def files_of(directory):
    return sorted(glob.glob(os.path.join(directory, "**", "*.xml"), recursive=True))


def run(client, directory, tag):
    """Maps extract over the files and gathers the records, in file order."""
    paths = files_of(directory)
    futures = client.map(extract, paths, tag=tag)
    return [rec for records in client.gather(futures) for rec in records]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("directory")
    ap.add_argument("--tag", default="item", help="element to extract (default: item)")
    ap.add_argument("--scheduler", help="address of a running scheduler")
    ap.add_argument(
        "--workers", type=int, default=2, help="worker processes of the local cluster (default: 2)"
    )
    args = ap.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        with Client(args.scheduler) as client:
            records = run(client, args.directory, args.tag)
    else:
        with (
            LocalCluster(
                n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            Client(cluster) as client,
        ):
            records = run(client, args.directory, args.tag)
    for rec in records:
        sys.stdout.write(json.dumps(rec, ensure_ascii=False) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
