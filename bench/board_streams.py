#!/usr/bin/env python3
"""Viewers of the board's event stream for bench/board.sh.

   board_streams.py PORT AUTH COUNT SECONDS

Opens COUNT streams to 127.0.0.1:PORT/api/events with the Authorization
header AUTH, prints "open N" once every stream has its first room event,
keeps reading for SECONDS, then prints "updated M": the streams that saw a
further room event (the bench changes the room meanwhile). Loopback only.
"""
import asyncio
import sys


async def viewer(port, auth, opened, counts, index, stop):
    # A room of 1,000 is one line of some 70 kB.
    reader, writer = await asyncio.open_connection("127.0.0.1", port,
                                                   limit=1 << 20)
    writer.write(("GET /api/events HTTP/1.1\r\nHost: bench\r\n"
                  "Authorization: %s\r\n\r\n" % auth).encode())
    await writer.drain()
    try:
        while not stop.is_set():
            line = await reader.readline()
            if not line:
                break
            if line.startswith(b"data: {\"as_of\""):
                counts[index] += 1
                if counts[index] == 1:
                    opened.release()
    finally:
        writer.close()


async def main():
    port, auth, count, seconds = (int(sys.argv[1]), sys.argv[2],
                                  int(sys.argv[3]), float(sys.argv[4]))
    counts = [0] * count
    opened = asyncio.Semaphore(0)
    stop = asyncio.Event()
    tasks = []
    for i in range(count):
        tasks.append(asyncio.create_task(
            viewer(port, auth, opened, counts, i, stop)))
        if i % 100 == 99:
            await asyncio.sleep(0.05)  # not all in one burst of SYNs
    for _ in range(count):
        await asyncio.wait_for(opened.acquire(), timeout=60)
    print("open %d" % count, flush=True)
    await asyncio.sleep(seconds)
    print("updated %d" % sum(1 for c in counts if c >= 2), flush=True)
    stop.set()
    for task in tasks:
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


asyncio.run(main())
