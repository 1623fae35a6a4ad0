"""A loop of find_one by the indexed name from one client, as in corvane-bench's W3.

Starts a server from build/bin on 127.0.0.1, loads DOCS documents shaped
like the load tool's, indexes name, then times LOOPS find_one calls one
after another on one client:

    python3 clients/python/bench/find_one.py [DOCS] [LOOPS]

Compare with `build/bin/corvane-bench -only W3 -conns 1 -docs DOCS`.
"""

from __future__ import annotations

import os
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from corvane import Client  # noqa: E402
from tests.server import Server  # noqa: E402


def main() -> None:
    docs = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    loops = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    server = Server().start()
    try:
        with Client("127.0.0.1", server.port, pool_size=1) as client:
            coll = client.database("bench").collection("docs")
            for start in range(0, docs, 1000):
                coll.insert_many([{"name": f"user{i}", "age": i % 100, "city": f"city{i % 50}",
                                   "score": i * 0.37 % 10000, "tags": [f"t{i % 7}", f"t{i % 11}"],
                                   "active": i % 2 == 0,
                                   "address": {"zip": f"{i % 100000:05d}", "street": f"{i} Long Meadow Lane"}}
                                  for i in range(start, min(start + 1000, docs))])
            coll.create_index("name")
            names = [f"user{random.randrange(docs)}" for _ in range(loops)]
            for name in names[:1000]:  # warm-up
                coll.find_one({"name": name})
            cpu = os.times()
            started = time.perf_counter()
            for name in names:
                if coll.find_one({"name": name}) is None:
                    raise SystemExit(f"{name} not found")
            elapsed = time.perf_counter() - started
            now = os.times()
            user, system = now.user - cpu.user, now.system - cpu.system
        print(f"python find_one by indexed name: {loops / elapsed:,.0f} ops/s "
              f"({loops} calls in {elapsed:.2f} s, {docs} documents; client CPU per call "
              f"{(user + system) / loops * 1e6:.1f} µs: user {user / loops * 1e6:.1f}, "
              f"system {system / loops * 1e6:.1f})")
    finally:
        server.close()


if __name__ == "__main__":
    main()
