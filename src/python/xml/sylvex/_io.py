"""Reading and writing in pieces: the one read size, the loop that feeds what
is read, and the write that takes every byte."""

# Files and streams are read in pieces of this size.
CHUNK = 64 * 1024


def feed_all(read, feed):
    """Hands all that read gives, piece by piece, to feed."""
    while True:
        data = read(CHUNK)
        if not data:
            return
        feed(data)


def write_all(write, data, fileno=None):
    """Writes every byte of data through write, which may take only part of it.

    A raw (unbuffered) stream takes as much as its system call did; a
    non-blocking one may take nothing and return None. Given the stream's
    fileno, that waits until it can take more; without, it is an error.
    """
    view = memoryview(data)
    while view:
        n = write(view)
        if n is None:
            if fileno is None:
                raise BlockingIOError("the stream would block; %d bytes not written" % len(view))
            import select  # only a non-blocking stream pays for it

            select.select([], [fileno], [])
            continue
        if n <= 0:
            raise OSError("the stream accepted no bytes")
        view = view[n:]


def whole_writes(write):
    """write, made to take every byte of each piece it is given."""

    def sink(data):
        write_all(write, data)

    return sink
