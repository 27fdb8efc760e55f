"""One run of bldprep-batch -j 1 over one template: its report streamed line by line from the
log as it grows, its progress records turned into a fraction, and an end on request."""

import glob
import os
import selectors
import signal
import subprocess
import time

# How long a cancelled run may take to end after SIGTERM before it is killed: the run removes
# its private files on SIGTERM, which a kill would leave behind.
TERM_GRACE_SECONDS = 30.0


class RunResult:
    def __init__(self):
        self.status = None     # bldprep-batch's exit status
        self.summary = ""      # its standard output
        self.errors = ""       # its standard error
        self.lines = []        # the run's report, line by line
        self.cancelled = False

    def failure(self, template):
        """The first line of the run's error, as the summary gives it; '' for a success."""
        head = "FAILED " + template + ": "
        for line in self.summary.splitlines():
            if line.startswith(head):
                return line[len(head):]
        if self.status != 0:
            text = self.errors.strip() or self.summary.strip()
            return text.splitlines()[0] if text else "bldprep-batch ended with status {}".format(self.status)
        return ""


class _LogTail:
    """The lines of the run's log, as they become whole. bldprep-batch writes the log under a
    private name beside its path (.NAME.XXXXXX.tmp) and renames it into place once the run has
    ended: the private file is read while it grows, and its open handle reads on after the rename."""

    def __init__(self, path):
        folder, name = os.path.split(path)
        self.path = path
        self.private = os.path.join(glob.escape(folder), "." + glob.escape(name) + ".*.tmp")
        self.handle = None
        self.rest = b""

    def _open(self, final):
        # The log at its path is this run's only once the run has ended (an earlier one may stand there).
        for path in glob.glob(self.private) + ([self.path] if final else []):
            try:
                return open(path, "rb")
            except FileNotFoundError:  # renamed in between: read at its path at the end
                pass
        return None

    def read(self, final=False):
        if self.handle is None:
            self.handle = self._open(final)
            if self.handle is None:
                return []
        self.rest += self.handle.read()
        parts = self.rest.split(b"\n")
        self.rest = parts.pop()
        if final and self.rest:
            parts.append(self.rest)
            self.rest = b""
        return [p.decode("utf-8", "replace") for p in parts]

    def close(self):
        if self.handle is not None:
            self.handle.close()


def pass_fraction(passes, record):
    """The fraction of the whole run that the record "progress RUN DONE TOTAL TITLE" stands
    for, the passes of `passes` taking equal shares; None when it tells nothing."""
    fields = record.split(" ", 4)
    if len(fields) != 5 or fields[0] != "progress":
        return None
    try:
        done, total = int(fields[2]), int(fields[3])
    except ValueError:
        return None
    title = fields[4]
    if title not in passes or total <= 0:
        return None
    index = passes.index(title)
    return (index + min(done, total) / total) / len(passes)


def run_batch(batch, template, workdir, passes, on_line, on_error_line, on_progress, is_cancelled, env=None,
              on_cancel=None):
    """Runs `batch` -j 1 over `template` in `workdir`; calls on_line(text) for every report line,
    on_error_line(text) for every line on standard error (GDAL's and the converter's messages),
    on_progress(fraction) for every progress record, and ends the run when is_cancelled(),
    calling on_cancel() then; returns once the run has ended."""
    result = RunResult()
    log = template + ".log"
    tail = _LogTail(log)
    read_end, write_end = os.pipe()
    try:
        # A session of its own, so that ending it ends the run and the converter it started.
        process = subprocess.Popen(
            [batch, "-j", "1", "--progress-fd", str(write_end), "--", template],
            cwd=workdir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            pass_fds=(write_end,), start_new_session=True, env=env)
    finally:
        os.close(write_end)
    out_fd, err_fd = process.stdout.fileno(), process.stderr.fileno()
    streams = {read_end: b"", out_fd: b"", err_fd: b""}
    selector = selectors.DefaultSelector()
    for fd in streams:
        os.set_blocking(fd, False)
        selector.register(fd, selectors.EVENT_READ)
    term_sent = None
    try:
        while selector.get_map():
            for key, _ in selector.select(timeout=0.1):
                try:
                    chunk = os.read(key.fd, 65536)
                except BlockingIOError:
                    continue
                if not chunk:
                    selector.unregister(key.fd)
                    continue
                streams[key.fd] += chunk
                if key.fd == err_fd:
                    *lines, streams[err_fd] = streams[err_fd].split(b"\n")
                    result.errors += "".join(line.decode("utf-8", "replace") + "\n" for line in lines)
                    for line in lines:
                        on_error_line(line.decode("utf-8", "replace"))
                elif key.fd == read_end:
                    *records, streams[read_end] = streams[read_end].split(b"\n")
                    for record in records:
                        fraction = pass_fraction(passes, record.decode("utf-8", "replace"))
                        if fraction is not None:
                            on_progress(fraction)
            for line in tail.read():
                result.lines.append(line)
                on_line(line)
            if is_cancelled() and not result.cancelled:
                result.cancelled = True
                term_sent = time.monotonic()
                _signal_session(process, signal.SIGTERM)
                if on_cancel is not None:
                    on_cancel()
            if term_sent is not None and time.monotonic() - term_sent > TERM_GRACE_SECONDS:
                _signal_session(process, signal.SIGKILL)
                term_sent = None
        result.status = process.wait()
        for line in tail.read(final=True):
            result.lines.append(line)
            on_line(line)
        if streams[err_fd]:  # a last line without its line end
            on_error_line(streams[err_fd].decode("utf-8", "replace"))
    finally:
        selector.close()
        tail.close()
        os.close(read_end)
        process.stdout.close()
        process.stderr.close()
        if process.poll() is None:
            _signal_session(process, signal.SIGKILL)
            process.wait()
    result.summary = streams[out_fd].decode("utf-8", "replace")
    result.errors += streams[err_fd].decode("utf-8", "replace")
    return result


def _signal_session(process, sig):
    try:
        os.killpg(process.pid, sig)
    except ProcessLookupError:
        pass
