#!/usr/bin/python3
"""Two pseudo-terminals wired back to back, for serial-port tests under wine.

    com-pair.py LINK_A LINK_B

Makes two pseudo-terminals, links their device names as LINK_A and LINK_B
(for example $WINEPREFIX/dosdevices/com7 and com8, which wine then opens as
\\\\.\\COM7 and \\\\.\\COM8) and carries every byte written on one to the
other. It keeps its own opening of each terminal so that a program closing
its side never hangs the line up, and it copies no faster than the reading
side takes the bytes, so a writer that nobody reads from really blocks.
Prints "ready" once both links exist; ends on SIGTERM or when stdin closes.
"""
import os
import select
import signal
import sys
import tty


def main():
    links = sys.argv[1:3]
    if len(links) != 2:
        sys.exit("usage: com-pair.py LINK_A LINK_B")
    masters, slaves = [], []
    for link in links:
        master, slave = os.openpty()
        tty.setraw(slave)
        os.set_blocking(master, False)
        masters.append(master)
        slaves.append(slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(slave), link)

    def finish(*_):
        for link in links:
            if os.path.islink(link):
                os.unlink(link)
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    print("ready", flush=True)

    pending = [b"", b""]  # bytes read from side i, waiting to go to the other side
    while True:
        readers = [sys.stdin.fileno()]
        writers = []
        for i in (0, 1):
            if pending[i]:
                writers.append(masters[1 - i])
            else:
                readers.append(masters[i])
        r, w, _ = select.select(readers, writers, [])
        if sys.stdin.fileno() in r and not os.read(sys.stdin.fileno(), 64):
            finish()
        for i in (0, 1):
            if masters[i] in r:
                try:
                    pending[i] = os.read(masters[i], 4096)
                except (BlockingIOError, OSError):
                    pass
            if masters[1 - i] in w and pending[i]:
                try:
                    n = os.write(masters[1 - i], pending[i])
                    pending[i] = pending[i][n:]
                except (BlockingIOError, OSError):
                    pass


if __name__ == "__main__":
    main()
