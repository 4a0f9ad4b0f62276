#!/usr/bin/env python3
"""The seeded random exerciser: the same random sequence of file
operations (create, write at an offset, truncate, rename, remove, read
back, a file unlinked while open and used on, chmod, two handles with
an ftruncate of the second, a name of 255 bytes or more, times set with
utime) on a mounted folder and on a local reference folder; the touched
paths (content and mode) are compared after every step and the whole
trees every 100 steps.

    exerciser.py MOUNTED REFERENCE STEPS SEED [--atime]

The mount keeps no access times (it says so when it starts): the atimes
utime set are compared, but a difference in them only counts, and is
told at the end, unless --atime makes it a difference like any other.

Exit 0 when no difference was found; else the first difference."""
import os
import random
import sys


def tree(top):
    found = {}
    for folder, dirs, files in os.walk(top):
        rel = os.path.relpath(folder, top)
        found[rel] = 'd'
        for name in files:
            with open(os.path.join(folder, name), 'rb') as f:
                found[os.path.normpath(os.path.join(rel, name))] = f.read()
    return found


def outcome(action):
    try:
        return ('ok', action())
    except OSError as error:
        return ('error', error.errno)


def state(path):
    if os.path.isdir(path):
        return 'd'
    if not os.path.exists(path):
        return None
    with open(path, 'rb') as f:
        return f.read(), oct(os.stat(path).st_mode & 0o7777)


def unlinked_while_open(p, data, offset):
    fd = os.open(p, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        os.pwrite(fd, data, 0)
        os.unlink(p)
        os.pwrite(fd, b'after the unlink', offset)
        size = os.fstat(fd).st_size
        return size, os.pread(fd, size + 1, 0), os.path.exists(p)
    finally:
        os.close(fd)


def two_handles_truncated(p, data, offset):
    first = os.open(p, os.O_WRONLY | os.O_CREAT, 0o644)
    second = os.open(p, os.O_WRONLY)
    try:
        os.pwrite(first, data, 0)
        os.pwrite(second, b'zz', offset)
        os.ftruncate(second, 0)
    finally:
        os.close(first)
    seen = os.stat(p)
    os.close(second)
    after = os.stat(p)
    return [(oct(s.st_mode), s.st_size) for s in (seen, after)]


def main():
    mounted, reference, steps, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    atime_counts = sys.argv[5:] == ['--atime']
    atime_steps = atime_differs = 0
    rng = random.Random(seed)
    names = ['a', 'b', 'c', 'd e', 'f\u00e9']
    folders = ['', 'x', 'x/y']
    for top in (mounted, reference):
        for folder in folders[1:]:
            os.makedirs(os.path.join(top, folder), exist_ok=True)

    def any_path():
        return os.path.join(rng.choice(folders), rng.choice(names))

    for step in range(1, steps + 1):
        kind = rng.choice(['create', 'write', 'write', 'truncate', 'rename', 'remove', 'read', 'unlink-open',
                           'chmod', 'two-handles', 'long-name', 'utime'])
        path = any_path()
        if kind == 'long-name':
            path = os.path.join(rng.choice(folders), rng.choice('LM') * rng.choice([255, 256, 300]))
        mode = rng.choice([0o600, 0o640, 0o644, 0o700, 0o750, 0o755])
        times = (rng.randrange(0, 2**31) * 10**9 + rng.randrange(0, 10**9),
                 rng.randrange(0, 2**31) * 10**9 + rng.randrange(0, 10**9))
        other = any_path()
        offset = rng.choice([0, 1, 2023, 2024, 4096, rng.randrange(0, 300000)])
        size = rng.choice([0, 1, 100, 2024, 65536, rng.randrange(0, 200000)])
        data = rng.randbytes(size)
        touched = [path, other]

        def act(top):
            p = os.path.join(top, path)
            if kind == 'create':
                with open(p, 'wb') as f:
                    f.write(data)
            elif kind == 'write':
                fd = os.open(p, os.O_WRONLY | os.O_CREAT, 0o644)
                try:
                    os.pwrite(fd, data, offset)
                finally:
                    os.close(fd)
            elif kind == 'truncate':
                os.truncate(p, offset)
            elif kind == 'rename':
                os.rename(p, os.path.join(top, other))
            elif kind == 'remove':
                os.remove(p)
            elif kind == 'read':
                with open(p, 'rb') as f:
                    f.seek(offset)
                    return f.read(size)
            elif kind == 'unlink-open':
                return unlinked_while_open(p, data, offset)
            elif kind == 'chmod':
                os.chmod(p, mode)
                return oct(os.stat(p).st_mode)
            elif kind == 'two-handles':
                return two_handles_truncated(p, data, offset)
            elif kind == 'long-name':
                with open(p, 'wb') as f:
                    f.write(data[:100])
                return sorted(os.listdir(os.path.dirname(p)))
            elif kind == 'utime':
                os.utime(p, ns=times)
                st = os.stat(p)
                return st.st_mtime_ns, st.st_atime_ns
            return None

        got = outcome(lambda: act(mounted))
        want = outcome(lambda: act(reference))
        if kind == 'utime' and got[0] == want[0] == 'ok':
            atime_steps += 1
            if got[1][1] != want[1][1]:
                atime_differs += 1
                if not atime_counts:
                    got, want = got[1][0], want[1][0]
        if got != want:
            print(f'step {step} ({kind} {path} {other} at {offset}, {size} bytes): '
                  f'the mount gave {str(got)[:80]}, the reference {str(want)[:80]}')
            return 1
        for t in touched:
            if state(os.path.join(mounted, t)) != state(os.path.join(reference, t)):
                print(f'step {step} ({kind}): {t} differs from the reference')
                return 1
        if step % 100 == 0 and tree(mounted) != tree(reference):
            print(f'step {step}: the trees differ')
            return 1
    print(f'{steps} steps at seed {seed}: no difference'
          f' (the atime utime set differed {atime_differs} of {atime_steps} times)')
    return 0


if __name__ == '__main__':
    sys.exit(main())
