#!/usr/bin/env python3
"""A flood of large request bodies sent slowly, bounded in time.

flood: CONNECTIONS clients each send POST /flights/ with a body of BODY_BYTES
bytes (not JSON: an answer costs the service no database work), PIECE_BYTES
every INTERVAL_MS, and read the answer. A client starts again on a fresh
connection until SECONDS have passed; one refused with 503 waits the second
its Retry-After asks for first. Prints one line of counts:
answers by status, "none" for a connection that ended without an answer,
and connect errors.

hold: CONNECTIONS connections opened at once that send nothing for SECONDS,
for what the service's connections cost without a body; prints how many
were open.

Usage: body_flood.py flood HOST PORT CONNECTIONS SECONDS BODY_BYTES PIECE_BYTES INTERVAL_MS
       body_flood.py hold HOST PORT CONNECTIONS SECONDS
"""
import asyncio
import collections
import sys
import time


async def read_status(reader):
    line = await reader.readline()
    parts = line.split()
    if len(parts) < 2 or not parts[1].isdigit():
        return "none"
    return parts[1].decode()


async def one_request(host, port, body_bytes, piece_bytes, interval, counts):
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        counts["connect_error"] += 1
        return None
    head = (f"POST /flights/ HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {body_bytes}\r\nConnection: close\r\n\r\n").encode()
    answer = asyncio.ensure_future(read_status(reader))
    piece = b"x" * piece_bytes
    try:
        writer.write(head)
        await writer.drain()
        sent = 0
        while sent < body_bytes and not answer.done():
            n = min(piece_bytes, body_bytes - sent)
            writer.write(piece[:n])
            await writer.drain()
            sent += n
            await asyncio.wait([answer], timeout=interval)
    except OSError:
        pass  # the service closed its end; its answer may still be in hand
    try:
        status = await asyncio.wait_for(answer, timeout=10)
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
        status = "none"
    counts[status] += 1
    writer.close()
    return status


async def client(index, deadline, args, counts):
    host, port, body_bytes, piece_bytes, interval = args
    await asyncio.sleep(index * 0.001)  # 2,000 connections open over two seconds
    while time.monotonic() < deadline:
        status = await one_request(host, port, body_bytes, piece_bytes, interval, counts)
        if status == "503":
            await asyncio.sleep(1)
        elif status is None:
            await asyncio.sleep(0.1)


async def flood(host, port, connections, seconds, body_bytes, piece_bytes, interval_ms):
    args = (host, int(port), int(body_bytes), int(piece_bytes), int(interval_ms) / 1000)
    deadline = time.monotonic() + float(seconds)
    counts = collections.Counter()
    await asyncio.gather(*(client(i, deadline, args, counts) for i in range(int(connections))))
    print(" ".join(f"{key}={value}" for key, value in sorted(counts.items())))


async def hold(host, port, connections, seconds):
    async def open_one(index):
        await asyncio.sleep(index * 0.001)
        try:
            return await asyncio.open_connection(host, int(port))
        except OSError:
            return None

    opened = [c for c in await asyncio.gather(*(open_one(i) for i in range(int(connections)))) if c]
    print(f"open={len(opened)}", flush=True)
    await asyncio.sleep(float(seconds))
    for _, writer in opened:
        writer.close()


if __name__ == "__main__":
    modes = {"flood": flood, "hold": hold}
    asyncio.run(modes[sys.argv[1]](*sys.argv[2:]))
