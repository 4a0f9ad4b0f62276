#!/usr/bin/env python3
"""A peer for the simulated cable written from the cable file layout alone:
it claims end 1 of the cable, waits until end 0 shows the lines of an open
link (control 0x00, data 0x15), answers with code 10 on its own lines, and
waits until end 0 has closed (data 0x00, control back to 0x0C)."""
import fcntl, mmap, os, struct, sys, time

FILE_BYTES = 4096
END0_DATA, END0_CONTROL, END1_DATA = 64, 65, 128
CONTROL_POWER_ON = 0x0C

def lock(fd, offset, wait):
    cmd = fcntl.F_SETLKW if wait else fcntl.F_SETLK
    fcntl.fcntl(fd, cmd, struct.pack("hhqqi", fcntl.F_WRLCK, 0, offset, 1, 0))

def main(path, deadline_s=20):
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
    lock(fd, 0, True)
    if os.fstat(fd).st_size == 0:
        os.ftruncate(fd, FILE_BYTES)
        os.pwrite(fd, b"PARCABLE" + struct.pack("<I", 1), 0)
        os.pwrite(fd, bytes([CONTROL_POWER_ON, 0]), END0_CONTROL)
        os.pwrite(fd, bytes([0, CONTROL_POWER_ON]), END1_DATA)
    header = os.pread(fd, 12, 0)
    assert header == b"PARCABLE" + struct.pack("<I", 1), header
    fcntl.fcntl(fd, fcntl.F_SETLK, struct.pack("hhqqi", fcntl.F_UNLCK, 0, 0, 1, 0))
    lock(fd, END1_DATA, False)  # claim end 1
    m = mmap.mmap(fd, FILE_BYTES)
    m[END1_DATA] = 0x00
    print("peer: attached", flush=True)

    def wait_for(what, test):
        end = time.monotonic() + deadline_s
        while not test():
            if time.monotonic() > end:
                print(f"peer: timed out waiting for {what}: data 0x{m[END0_DATA]:02X} control 0x{m[END0_CONTROL]:02X}")
                sys.exit(1)
            time.sleep(0.001)

    wait_for("the open link", lambda: m[END0_CONTROL] == 0x00 and m[END0_DATA] == 0x15)
    m[END1_DATA] = 0x0A  # code 10, strobe dropped
    wait_for("the close", lambda: m[END0_DATA] == 0x00 and m[END0_CONTROL] == CONTROL_POWER_ON)
    m[END1_DATA] = 0x00
    print("peer: saw open (control 0x00, data 0x15) and close (data 0x00, control 0x0C)")

if __name__ == "__main__":
    main(sys.argv[1])
