#!/usr/bin/env python3
"""Damaged copies of the Windows DLL, each registered by regscript (best its AddressSanitizer build)
with a time limit: every run must end with a result line, without a sanitizer report, a crash or a
hang. Prints the counts of refused loads, runs that ran the image, and anything bad, by kind of damage.

Damage: truncations every 512 bytes and every 4 bytes of the headers; every bit of the DOS, PE and
optional headers and the section table; one bit of every byte of the import, export, resource,
exception, relocation and TLS directories and of the .xdata, .CRT and .tls sections; seeded random
corruption of the headers and directories; and,
reported apart, seeded random corruption anywhere (which reaches code the loader cannot judge).

Usage: scripts/loader_sweep.py [--regscript PATH] [--dll PATH] [--jobs N] [--call-timeout S] [--timeout S]
                               [--seed N] [--sample N] [--keep DIR]
(defaults: build/asan/tools/regscript/regscript, build/win64/module/VorlenEventLogMessages.dll, 4, 5, 20, 20, 1)
--call-timeout is handed to regscript as its --timeout, the bound on the module's call; --timeout is the
sweep's own bound on a whole run, past which the run counts as a hang. --sample N runs every N-th copy
only, which keeps the kinds of damage in proportion; copies keep the numbers of the full sweep.
A copy that went wrong is kept in --keep (default build/sweep/bad) as NUMBER.dll with its output beside
it in NUMBER.txt; rerun it alone with regscript register --registry FILE NUMBER.dll.
"""
import argparse
import collections
import concurrent.futures
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RESULT = re.compile(r"^regscript: 0x[0-9A-F]{8} ", re.M)
# A report cut short counts too: a fault inside the sanitizer's own fault report prints only its first lines.
SANITIZER = re.compile(r"ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer"
                       r"|AddressSanitizer:DEADLYSIGNAL|Sanitizer: nested bug")


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


class Image:
    def __init__(self, data):
        self.data = data
        self.pe = u32(data, 0x3C)
        self.sections = u16(data, self.pe + 6)
        self.optional = self.pe + 24
        self.optional_size = u16(data, self.pe + 20)
        self.table = self.optional + self.optional_size
        self.headers_end = self.table + 40 * self.sections

    def file_offset(self, rva):
        for i in range(self.sections):
            at = self.table + 40 * i
            va, raw, off = u32(self.data, at + 12), u32(self.data, at + 16), u32(self.data, at + 20)
            if va <= rva < va + raw:
                return off + rva - va
        return None

    def section(self, name):
        for i in range(self.sections):
            at = self.table + 40 * i
            if self.data[at:at + 8].rstrip(b"\0") == name.encode():
                size = min(u32(self.data, at + 8), u32(self.data, at + 16))
                return range(u32(self.data, at + 20), u32(self.data, at + 20) + size)
        return range(0)

    def directory(self, index):
        rva, size = u32(self.data, self.optional + 112 + 8 * index), u32(self.data, self.optional + 116 + 8 * index)
        start = self.file_offset(rva) if size else None
        return range(start, start + size) if start is not None else range(0)


def mutants(data, seed):
    """(kind, bytes) for every damaged copy."""
    image = Image(data)
    for cut in range(0, len(data), 512):
        yield "truncation every 512 bytes", data[:cut]
    for cut in range(0, 0x400, 4):
        yield "truncation every 4 bytes of the headers", data[:cut]
    header_bytes = list(range(0, 0x40)) + list(range(image.pe, image.headers_end))
    for offset in header_bytes:
        for bit in range(8):
            copy = bytearray(data)
            copy[offset] ^= 1 << bit
            yield "bit of the headers and section table", bytes(copy)
    names = {0: "export", 1: "import", 2: "resource", 3: "exception", 5: "relocation", 9: "TLS"}
    rng = random.Random(seed)
    table_bytes = list(header_bytes)
    for index, name in names.items():
        for offset in image.directory(index):
            table_bytes.append(offset)
            copy = bytearray(data)
            copy[offset] ^= 1 << rng.randrange(8)
            yield "bit of the %s directory" % name, bytes(copy)
    for name in (".xdata", ".CRT", ".tls"):
        for offset in image.section(name):
            copy = bytearray(data)
            copy[offset] ^= 1 << rng.randrange(8)
            yield "bit of section %s" % name, bytes(copy)
    for _ in range(2000):
        copy = bytearray(data)
        for _ in range(rng.randint(1, 16)):
            copy[rng.choice(table_bytes)] = rng.randrange(256)
        yield "random bytes of headers and tables", bytes(copy)
    for _ in range(500):
        copy = bytearray(data)
        for _ in range(rng.randint(1, 16)):
            copy[rng.randrange(len(copy))] = rng.randrange(256)
        yield "random bytes anywhere (code too)", bytes(copy)


# How the contained call of the module's code ends when it did not return: the bound of --timeout, a
# refused system call, a signal or an exit of the module's process, a malformed message from it.
CONTAINED_ENDING = re.compile(r"the module's code (ran past the bound|made the system call|was interrupted)"
                              r"|the module's process (ended with|exited with status|sent a malformed|ran out of)")
# The module's process could not be contained: the sweep then measures nothing.
NOT_CONTAINED = re.compile(r"cannot load the system call filter|cannot restrict the module's process")


def run(regscript, folder, number, kind, damaged, call_timeout, timeout):
    dll = os.path.join(folder, "%d.dll" % number)
    registry = os.path.join(folder, "%d.txt" % number)
    with open(dll, "wb") as stream:
        stream.write(damaged)
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    try:
        done = subprocess.run([regscript, "register", "--timeout", "%g" % call_timeout,
                               "--registry", registry, dll], capture_output=True,
                              timeout=timeout, env=env)
        output = (done.stdout + done.stderr).decode("utf-8", "replace")
        ending = None
        if SANITIZER.search(output):
            verdict = "sanitizer report"
        elif NOT_CONTAINED.search(output):
            verdict = "not contained"
        elif done.returncode < 0 or done.returncode > 128:
            verdict = "crash (exit %d)" % done.returncode
        elif not RESULT.search(output):
            verdict = "no result line"
        elif "the image ended the call" in output or "start-up code ended the call" in output:
            verdict = "ran, ended"
        elif CONTAINED_ENDING.search(output):
            verdict = "contained, ended"
            ending = CONTAINED_ENDING.search(output).group(0)
        elif "cannot load" in output:
            verdict = "refused"
        else:
            verdict = "ran"
    except subprocess.TimeoutExpired as expired:
        ending = None
        output = ((expired.stdout or b"") + (expired.stderr or b"")).decode("utf-8", "replace")
        verdict = "hang"
    for leftover in (registry,):
        if os.path.exists(leftover):
            os.remove(leftover)
    return number, kind, verdict, ending, output, dll


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--regscript", default=os.path.join(ROOT, "build/asan/tools/regscript/regscript"))
    parser.add_argument("--dll", default=os.path.join(ROOT, "build/win64/module/VorlenEventLogMessages.dll"))
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--call-timeout", type=float, default=5)
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--sample", type=int, default=1)
    parser.add_argument("--keep", default=os.path.join(ROOT, "build/sweep/bad"))
    arguments = parser.parse_args()
    if arguments.sample < 1 or arguments.timeout <= arguments.call_timeout:
        parser.error("--sample needs 1 or more, and --timeout must exceed --call-timeout")
    with open(arguments.dll, "rb") as stream:
        data = stream.read()
    os.makedirs(arguments.keep, exist_ok=True)
    counts = collections.defaultdict(collections.Counter)
    endings = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="vorlen-sweep-") as folder, \
            concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
        pending = set()
        for number, (kind, damaged) in enumerate(mutants(data, arguments.seed)):
            if number % arguments.sample:
                continue
            pending.add(pool.submit(run, arguments.regscript, folder, number, kind, damaged,
                                    arguments.call_timeout, arguments.timeout))
            if len(pending) < 4 * arguments.jobs:
                continue
            finished, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in finished:
                record(future.result(), counts, endings, arguments.keep)
        for future in concurrent.futures.as_completed(pending):
            record(future.result(), counts, endings, arguments.keep)
    good = ["refused", "ran", "ran, ended", "contained, ended"]
    bad = sorted({v for c in counts.values() for v in c} - set(good))
    print("%-42s %8s %8s %8s %8s %8s" % ("damage", "refused", "ran", "ended", "child", "bad"))
    total = collections.Counter()
    for kind, count in counts.items():
        total.update(count)
        print("%-42s %8d %8d %8d %8d %8d  %s" % (kind, count["refused"], count["ran"], count["ran, ended"],
                                                   count["contained, ended"], sum(count[v] for v in bad),
                                              " ".join("%s=%d" % (v, count[v]) for v in bad if count[v])))
    print("%-42s %8d %8d %8d %8d %8d" % ("all", total["refused"], total["ran"], total["ran, ended"],
                                           total["contained, ended"], sum(total[v] for v in bad)))
    print("ended: the image's code ran and the call ended with a line naming why (a fault, an unhandled "
          "exception, an unwind that could not go on)")
    print("child: the module's contained process did not return its call and the tool ended it with a line "
          "(kept in --keep with the bad):")
    for ending, count in endings.most_common():
        print("  %6d  %s" % (count, ending))


def record(result, counts, endings, keep):
    number, kind, verdict, ending, output, dll = result
    counts[kind][verdict] += 1
    if ending:
        endings[ending] += 1
    if verdict not in ("refused", "ran", "ran, ended"):
        shutil.copy(dll, os.path.join(keep, "%d.dll" % number))
        with open(os.path.join(keep, "%d.txt" % number), "w") as stream:
            stream.write("%s: %s\n%s" % (kind, verdict, output))
    os.remove(dll)


if __name__ == "__main__":
    main()
