#!/usr/bin/env python3
"""The seeded random exerciser: the same random sequence of file
operations (create, write at an offset, truncate, rename, remove, read
back) on a mounted folder and on a local reference folder; the touched
paths are compared after every step and the whole trees every 100 steps.

    exerciser.py MOUNTED REFERENCE STEPS SEED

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
        return f.read()


def main():
    mounted, reference, steps, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    names = ['a', 'b', 'c', 'd e', 'f\u00e9']
    folders = ['', 'x', 'x/y']
    for top in (mounted, reference):
        for folder in folders[1:]:
            os.makedirs(os.path.join(top, folder), exist_ok=True)

    def any_path():
        return os.path.join(rng.choice(folders), rng.choice(names))

    for step in range(1, steps + 1):
        kind = rng.choice(['create', 'write', 'write', 'truncate', 'rename', 'remove', 'read'])
        path = any_path()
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
            return None

        got = outcome(lambda: act(mounted))
        want = outcome(lambda: act(reference))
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
    print(f'{steps} steps at seed {seed}: no difference')
    return 0


if __name__ == '__main__':
    sys.exit(main())
