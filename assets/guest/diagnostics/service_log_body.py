
compiled_rules = [(re.compile(p, re.ASCII), r, k) for p, r, k in RULES]
host_re = re.compile(HOST_PATTERN, re.ASCII)
public_re = re.compile(PUBLIC_FORMS, re.ASCII)
block_begin_re = re.compile(PRIVATE_BLOCK_BEGIN, re.ASCII)


def redact(text):
    for rx, repl, keep in compiled_rules:
        if keep:
            text = rx.sub(lambda m: m.group(0) if m.group(keep) is not None else m.expand(repl),
                          text)
        else:
            text = rx.sub(repl, text)

    def host(m):
        if public_re.fullmatch(m.group(0)):
            return m.group(0)
        return (m.group(1) or "") + "[host]"

    return host_re.sub(host, text)


# A run of invalid UTF-8 bytes becomes one U+FFFD, as on the host.
_last_invalid_end = -1


def _one_replacement_per_run(err):
    global _last_invalid_end
    text = "" if err.start == _last_invalid_end else "\ufffd"
    _last_invalid_end = err.end
    return text, err.end


codecs.register_error("tolv-replace", _one_replacement_per_run)


def decode(raw):
    global _last_invalid_end
    _last_invalid_end = -1
    return raw.decode("utf-8", "tolv-replace")


def write_line(text):
    sys.stdout.buffer.write(text.encode("utf-8", "replace") + b"\n")
    sys.stdout.buffer.flush()


in_block = False


def emit(raw):
    global in_block
    line = decode(raw)
    if block_begin_re.search(line):
        in_block = True
    if in_block:
        if "-----" in line and "END" in line and " " in line:
            in_block = False
        return
    write_line(redact(line).rstrip())


def main():
    if isinstance(started, OSError):
        write_line("service-log: cannot start the service: " + redact(str(started)))
        return 127
    out = started
    pending = bytearray()
    oversized = False
    while True:
        ready, _, _ = select.select([out, wake_read], [], [])
        if wake_read in ready:
            try:
                while os.read(wake_read, 64):
                    pass
            except BlockingIOError:
                pass
        if out not in ready:
            continue
        chunk = os.read(out, 8192)
        if not chunk:
            break
        start = 0
        while True:
            lf = chunk.find(b"\n", start)
            piece = chunk[start:] if lf < 0 else chunk[start:lf]
            if not oversized:
                pending += piece
                if len(pending) + 1 > LINE_LIMIT:
                    oversized = True
                    pending = bytearray()
            if lf < 0:
                break
            if oversized:
                write_line(OVERSIZED)
                oversized = False
            else:
                emit(bytes(pending))
            pending = bytearray()
            start = lf + 1
    if oversized:
        write_line(OVERSIZED)
    elif pending:
        emit(bytes(pending))
    os.close(out)
    code = reap_service()
    if received is not None and (code == -received or code == 128 + received):
        return 0
    if code < 0:
        return 128 - code
    return code


sys.exit(main())
