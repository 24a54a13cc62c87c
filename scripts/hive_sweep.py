#!/usr/bin/env python3
"""Damaged hives through regscript: thousands of hives derived from three SYSTEM hives (cut short, base
block fields, bin headers, key and value cell fields, cell sizes, stray bytes), each run through
`register` and through `unregister` of a module with a time limit. Every run must end as a refusal that
leaves the file byte for byte as it was, with nothing beside it, or as a hive (its two logs beside it)
that libhivex, reglookup and regfexport read as well as they read the input; no run may hang, crash or
print a sanitizer report.

Usage: scripts/hive_sweep.py REGSCRIPT MODULE [--hives N] [--jobs N] [--folder DIR] [--seed N]
(REGSCRIPT is best the asan build's tools/regscript/regscript, MODULE its module/VorlenEventLogMessages.so.)
"""
import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

MOUNT = "HKEY_LOCAL_MACHINE\\SYSTEM"
NO_CELL = 0xFFFFFFFF
TIME_LIMIT = 30

# A libhivex client that opens the hive and visits every key and value; exit 0 when all of it reads.
READER_SOURCE = r"""
#include <hivex.h>
#include <stdio.h>
int main(int argc, char **argv) {
  hive_h *h = hivex_open(argv[1], 0);
  if (h == NULL) { perror("hivex_open"); return 1; }
  struct hivex_visitor visitor = {0};
  int status = hivex_visit(h, &visitor, sizeof visitor, NULL, 0);
  hivex_close(h);
  return status == 0 ? 0 : 1;
}
"""


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def put32(data, at, value):
    struct.pack_into("<I", data, at, value & 0xFFFFFFFF)


def put16(data, at, value):
    struct.pack_into("<H", data, at, value & 0xFFFF)


def fix_checksum(data):
    total = 0
    for at in range(0, 0x1FC, 4):
        total ^= u32(data, at)
    put32(data, 0x1FC, total)


def cells(data):
    """(offset, size, used) of every cell, walking the bins the base block declares."""
    found = []
    end = min(len(data), 0x1000 + u32(data, 0x28))
    at = 0x1000
    while at + 0x20 <= end and data[at:at + 4] == b"hbin":
        size = u32(data, at + 8)
        if size < 0x1000:
            break
        cell = at + 0x20
        while cell + 4 <= at + size:
            raw = struct.unpack_from("<i", data, cell)[0]
            length = abs(raw)
            if length < 8:
                break
            found.append((cell, length, raw < 0))
            cell += length
        at += size
    return found


def bin_starts(data):
    starts = []
    at = 0x1000
    while at + 0x20 <= len(data) and data[at:at + 4] == b"hbin":
        starts.append(at)
        at += max(u32(data, at + 8), 0x1000)
    return starts


def values_for(rng, old, used_offsets):
    return [0, 1, NO_CELL, old + 4, old + 8, old - 8, old ^ 0x100, 0x7FFFFFF0, 0x80000000 | old,
            rng.choice(used_offsets) if used_offsets else 0, rng.getrandbits(32)]


def damaged_hives(base, rng):
    """(description, bytes) of hives derived from `base`."""
    all_cells = cells(base)
    used = [cell for cell in all_cells if cell[2]]
    used_offsets = [cell[0] - 0x1000 for cell in used]

    for start in bin_starts(base)[1:]:
        yield "cut short at bin 0x%X" % start, bytes(base[:start])
    for _ in range(40):
        cut = rng.randrange(0x200, len(base))
        yield "cut short at 0x%X" % cut, bytes(base[:cut])
    for at in range(0, 0x1FC, 4):
        old = u32(base, at)
        for value in rng.sample(values_for(rng, old, used_offsets), 4):
            data = bytearray(base)
            put32(data, at, value)
            fix_checksum(data)
            yield "base block field 0x%X = 0x%X" % (at, value), bytes(data)
    for start in bin_starts(base):
        for field in (0, 4, 8):
            old = u32(base, start + field)
            for value in rng.sample(values_for(rng, old, used_offsets), 5):
                data = bytearray(base)
                put32(data, start + field, value)
                yield "bin 0x%X field %d = 0x%X" % (start, field, value), bytes(data)
    for cell, length, _ in used:
        record = cell + 4
        kind = bytes(base[record:record + 2])
        if kind == b"nk":
            fields = [(f, 4) for f in range(0x10, 0x48, 4)] + [(0x02, 2), (0x48, 2), (0x4A, 2)]
        elif kind == b"vk":
            fields = [(0x02, 2), (0x04, 4), (0x08, 4), (0x0C, 4), (0x10, 2)]
        elif kind in (b"lf", b"lh", b"li", b"ri"):
            fields = [(0x02, 2)] + [(f, 4) for f in range(4, min(length - 4, 0x24), 4)]
        elif kind == b"sk":
            fields = [(0x04, 4), (0x08, 4), (0x0C, 4), (0x10, 4)]
        else:
            fields = [(0x00, 4)] if length >= 8 else []
        for field, width in fields:
            if field + width > length - 4:
                continue
            old = u32(base, record + field) if width == 4 else struct.unpack_from("<H", base, record + field)[0]
            for value in rng.sample(values_for(rng, old, used_offsets), 3):
                data = bytearray(base)
                (put32 if width == 4 else put16)(data, record + field, value)
                yield "%s cell 0x%X field 0x%X = 0x%X" % (kind.decode(errors="replace"), cell, field, value), bytes(data)
    for cell, length, was_used in rng.sample(all_cells, min(len(all_cells), 80)):
        for value in (-length, length, -(length + 8), -(length - 8), -4, 0x1000):
            data = bytearray(base)
            struct.pack_into("<i", data, cell, value)
            yield "cell 0x%X size %d" % (cell, value), bytes(data)
    for _ in range(200):
        data = bytearray(base)
        for _ in range(rng.randrange(1, 6)):
            data[rng.randrange(0x1000, len(data))] = rng.getrandbits(8)
        yield "stray bytes", bytes(data)


def run(arguments, folder):
    try:
        done = subprocess.run(arguments, cwd=folder, capture_output=True, timeout=TIME_LIMIT,
                              env=dict(os.environ, ASAN_OPTIONS="detect_leaks=1:hard_rss_limit_mb=3000",
                                       UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"))
    except subprocess.TimeoutExpired:
        return None, ""
    return done.returncode, done.stderr.decode(errors="replace")


def readers_accepting(reader, path, folder):
    accepted = set()
    if run([reader, path], folder)[0] == 0:
        accepted.add("libhivex")
    code, _ = run(["reglookup", path], folder)
    if code == 0:
        accepted.add("reglookup")
    if run(["regfexport", path], folder)[0] == 0:
        accepted.add("regfexport")
    return accepted


def one(job):
    regscript, module, reader, command, description, data = job
    folder = tempfile.mkdtemp(prefix="hive-sweep-")
    try:
        path = os.path.join(folder, "SYSTEM")
        with open(path, "wb") as file:
            file.write(data)
        code, err = run([regscript, command, "--hive", MOUNT + "=" + path, module], folder)
        with open(path, "rb") as file:
            after = file.read()
        logs = {"SYSTEM.LOG1", "SYSTEM.LOG2"} & set(os.listdir(folder))
        beside = sorted(set(os.listdir(folder)) - {"SYSTEM"} - logs)
        if code is None:
            return "hang", description
        if code < 0 or "Sanitizer" in err or "runtime error" in err:
            return "crash", description + "\n" + err[-1500:]
        if beside or (after == data and logs):
            return "file left beside", description + " " + str(beside or sorted(logs))
        if after == data:
            return ("refused" if code != 0 else "unchanged"), ""
        with open(path + ".input", "wb") as file:
            file.write(data)
        lost = readers_accepting(reader, path + ".input", folder) - readers_accepting(reader, path, folder)
        if lost:
            return "result unreadable", description + " by " + ", ".join(sorted(lost))
        return "written", ""
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("regscript")
    parser.add_argument("module")
    parser.add_argument("--hives", type=int, default=3000, help="damaged hives to run (each twice)")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--folder", default=None, help="where to keep the base hives and the reader")
    parser.add_argument("--seed", type=int, default=21)
    options = parser.parse_args()
    options.regscript, options.module = os.path.abspath(options.regscript), os.path.abspath(options.module)
    work = options.folder or tempfile.mkdtemp(prefix="hive-sweep-base-")
    os.makedirs(work, exist_ok=True)
    reader = os.path.join(work, "read-whole")
    subprocess.run(["cc", "-x", "c", "-", "-o", reader] + subprocess.run(
        ["pkg-config", "--cflags", "--libs", "hivex"], capture_output=True, text=True, check=True).stdout.split(),
        input=READER_SOURCE.encode(), check=True)

    # The bases: a SYSTEM hive with the source registered; a larger one with many keys, values of many
    # sizes and the source registered; the same larger one without the source.
    def tool(*arguments):
        done = subprocess.run([options.regscript] + list(arguments), cwd=work, capture_output=True)
        if done.returncode != 0:
            sys.exit("regscript %s: %s" % (" ".join(arguments), done.stderr.decode()))
    bases = {}
    for name in ("small", "large", "large-unregistered"):
        if os.path.exists(os.path.join(work, name)):
            os.remove(os.path.join(work, name))
    small = os.path.join(work, "small")
    tool("hive", "new", "--system", small)
    tool("register", "--hive", MOUNT + "=" + small, options.module)
    large = os.path.join(work, "large")
    tool("hive", "new", "--system", large)
    script = os.path.join(work, "fill.txt")
    with open(script, "w") as file:
        keys = " ".join("Filler%d { val Text = s 'value %d' val Number = d %d val Bytes = b %s }"
                        % (i, i, i, "0102" * (i * 37 % 300 + 1)) for i in range(60))
        file.write("HKLM { NoRemove SYSTEM { NoRemove CurrentControlSet { NoRemove Services { %s "
                   "Large { val Big = b %s } } } } }\n" % (keys, "AB" * 2000))
    tool("run", "--hive", MOUNT + "=" + large, script)
    shutil.copy(large, large + "-unregistered")
    tool("register", "--hive", MOUNT + "=" + large, options.module)
    for name in ("small", "large", "large-unregistered"):
        with open(os.path.join(work, name), "rb") as file:
            bases[name] = bytearray(file.read())

    rng = random.Random(options.seed)
    every = [(name + ": " + text, data) for name, base in bases.items() for text, data in damaged_hives(base, rng)]
    chosen = rng.sample(every, min(options.hives, len(every)))
    jobs = [(options.regscript, options.module, reader, command, text, data)
            for text, data in chosen for command in ("register", "unregister")]
    counts = collections.Counter()
    faults = []
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        for outcome, detail in pool.map(one, jobs):
            counts[outcome] += 1
            if outcome not in ("refused", "unchanged", "written"):
                faults.append(outcome + ": " + detail)
    print("%d damaged hives (of %d derived), %d runs" % (len(chosen), len(every), len(jobs)))
    for outcome in ("refused", "unchanged", "written", "hang", "crash", "file left beside", "result unreadable"):
        print("  %-18s %d" % (outcome, counts[outcome]))
    for fault in faults[:40]:
        print("-- " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
