#!/usr/bin/env python3
"""GET /flights/1 on one event loop of the service, alone and beside searches on that loop.

The service deals its connections to its loops in turn, so connections opened one after
another, each answered before the next opens, land a loop count apart on the same loop. This
opens them so, keeps the SEARCHERS + 1 that share the first one's loop, and measures lookups on
one of them: first alone for SECONDS, then for SECONDS while each of the others sends searches
back to back (the paths given, in turn). Every wait is bounded: a request still unanswered when
its phase ends counts as lasting until then, and the phase ends SECONDS + 30 s after it began at
the latest.

usage: same_loop.py PORT LOOPS SEARCHERS SECONDS LOOKUP_PATH SEARCH_PATH...
"""

import asyncio
import statistics
import sys
import time

GRACE = 30.0


async def request(reader, writer, path):
    writer.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    await reader.readexactly(length)
    return status


async def open_on_one_loop(port, loops, count):
    """count connections that share the loop of the first one opened."""
    kept, others = [], []
    for i in range(loops * (count - 1) + 1):
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        await request(reader, writer, "/healthz")
        (kept if i % loops == 0 else others).append((reader, writer))
    for _, writer in others:
        writer.close()
    return kept


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


async def loop_requests(connection, paths, until, latencies, statuses):
    reader, writer = connection
    sent = 0
    while time.monotonic() < until:
        path = paths[sent % len(paths)]
        sent += 1
        started = time.monotonic()
        try:
            status = await asyncio.wait_for(request(reader, writer, path),
                                            timeout=max(0.001, until + GRACE - started))
        except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
            latencies.append(time.monotonic() - started)
            statuses["unanswered"] = statuses.get("unanswered", 0) + 1
            return
        latencies.append(time.monotonic() - started)
        statuses[status] = statuses.get(status, 0) + 1


def report(label, latencies, statuses, seconds):
    ms = [1000 * value for value in latencies]
    print(f"{label}: {len(ms)} requests ({len(ms) / seconds:.0f}/s), "
          f"p50 {percentile(ms, 0.50):.2f} ms, p99 {percentile(ms, 0.99):.2f} ms, "
          f"max {max(ms) if ms else float('nan'):.2f} ms, statuses {statuses}")


async def main():
    port, loops, searchers, seconds = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                       float(sys.argv[4]))
    lookup, searches = sys.argv[5], sys.argv[6:]
    connections = await open_on_one_loop(port, loops, searchers + 1)
    lookups = connections[0]

    alone, alone_statuses = [], {}
    await loop_requests(lookups, [lookup], time.monotonic() + seconds, alone, alone_statuses)
    report("lookups alone", alone, alone_statuses, seconds)

    until = time.monotonic() + seconds
    beside, beside_statuses = [], {}
    found, found_statuses = [], {}
    tasks = [loop_requests(lookups, [lookup], until, beside, beside_statuses)]
    for i, connection in enumerate(connections[1:]):
        turn = searches[i % len(searches):] + searches[:i % len(searches)]
        tasks.append(loop_requests(connection, turn, until, found, found_statuses))
    await asyncio.gather(*tasks)
    report(f"lookups beside {searchers} searchers", beside, beside_statuses, seconds)
    report("their searches", found, found_statuses, seconds)
    for _, writer in connections:
        writer.close()


if __name__ == "__main__":
    asyncio.run(main())
