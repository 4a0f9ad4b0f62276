#!/usr/bin/env python3
"""A peer for the simulated cable written from the cable file layout alone.

It claims end 1 of the cable, waits until end 0 has opened its link and
calls, receives one frame as the receiving side of the link (opening
handshake, 8-byte header, data, CRC, closing handshake with its verdict),
prints the bytes it got in hex, and waits until end 0 has closed again.
It knows nothing of the optional sleeping words and never wakes the other
end: the other end must find its answers by polling.  Every wait shares one
time limit, so a peer left without a partner gives up instead of hanging.
Exit status 0 when a frame with a matching CRC arrived and end 0 closed."""
import fcntl, mmap, os, struct, sys, time

FILE_BYTES = 4096
END0_DATA, END0_CONTROL, END1_DATA = 64, 65, 128
CONTROL_POWER_ON = 0x0C
STROBE, CODE = 0x10, 0x0F
CALL, ANSWER, CALL_2, ANSWER_2, END_OF_FRAME, GOOD, BAD, RELEASE = 5, 3, 10, 12, 9, 1, 2, 15
HEADER_BYTES, DATA_MAX = 8, 2048


def crc16(data):
    """CRC-16 with polynomial 0x1021, register starting at 0, each byte fed
    bit 0 first into the low end of the register, no final XOR."""
    crc = 0
    for byte in data:
        for k in range(8):
            top = crc & 0x8000
            crc = ((crc << 1) & 0xFFFF) | ((byte >> k) & 1)
            if top:
                crc ^= 0x1021
    return crc


def lock(fd, offset, wait):
    cmd = fcntl.F_SETLKW if wait else fcntl.F_SETLK
    fcntl.fcntl(fd, cmd, struct.pack("hhqqi", fcntl.F_WRLCK, 0, offset, 1, 0))


def attach(path):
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
    return mmap.mmap(fd, FILE_BYTES)


def main(path, limit_s=30):
    assert crc16(b"123456789") == 0xFE0A and crc16(b"abc") == 0xB788
    end = time.monotonic() + limit_s
    m = attach(path)
    m[END1_DATA] = 0x00
    print("peer: attached", flush=True)

    def fail(why):
        m[END1_DATA] = 0x00
        print(f"peer: {why}: data 0x{m[END0_DATA]:02X} control 0x{m[END0_CONTROL]:02X}", flush=True)
        sys.exit(1)

    def wait_for(what, test):
        """Poll end 0's data register until test holds; the value seen."""
        while True:
            lines = m[END0_DATA] & (STROBE | CODE)
            if test(lines):
                return lines
            if time.monotonic() > end:
                fail(f"timed out waiting for {what}")
            time.sleep(0.0001)

    def raised(what):
        return wait_for(f"{what} (strobe raised)", lambda lines: lines & STROBE) & CODE

    def dropped(what):
        wait_for(f"{what} (strobe dropped)", lambda lines: not lines & STROBE)

    def present(code):
        m[END1_DATA] = code
        m[END1_DATA] = code | STROBE

    def expect(code, got, what):
        if got != code:
            fail(f"{what}: code {got} where {code} belongs")

    def receive_byte(what):
        raised(what)
        high = m[END0_DATA] & CODE  # read again: the nibble as it stands now
        m[END1_DATA] = STROBE  # acknowledge
        dropped(what)
        low = m[END0_DATA] & CODE
        m[END1_DATA] = 0x00
        return high << 4 | low

    wait_for("the open link", lambda lines: m[END0_CONTROL] == 0x00 and lines & STROBE)
    expect(CALL, raised("the call"), "the call")
    present(ANSWER)
    dropped("the call")
    m[END1_DATA] = 0x00
    expect(CALL_2, raised("the second call"), "the second call")
    present(ANSWER_2)
    dropped("the second call")
    m[END1_DATA] = 0x00

    header = bytes(receive_byte("a header byte") for _ in range(HEADER_BYTES))
    length = header[6] << 8 | header[7]
    if length > DATA_MAX:
        fail(f"the header declares {length} data bytes, more than {DATA_MAX}")
    data = bytes(receive_byte("a data byte") for _ in range(length))
    crc = receive_byte("the CRC") << 8 | receive_byte("the CRC")
    good = crc == crc16(header + data)

    expect(END_OF_FRAME, raised("the end of frame"), "the end of frame")
    present(GOOD if good else BAD)
    dropped("the verdict taken")
    m[END1_DATA] = 0x00
    wait_for("the sender's release", lambda lines: lines != RELEASE)
    print(f"peer: received type {header[0]}, {length} bytes: {data.hex()}")
    if not good:
        fail(f"the CRC 0x{crc:04X} does not match 0x{crc16(header + data):04X}")
    print(f"peer: CRC 0x{crc:04X} good", flush=True)

    wait_for("the close", lambda lines: lines == 0x00 and m[END0_CONTROL] == CONTROL_POWER_ON)
    m[END1_DATA] = 0x00
    print("peer: saw the close (data 0x00, control 0x0C)")


if __name__ == "__main__":
    main(sys.argv[1])
