"""Small helpers for building Intel HEX fixtures and the tool's normal form."""


def record(count, address, rtype, data=b"", checksum=None, fields=None):
    """One record line without its line break.

    fields, when given, replaces the text of the byte count, address and type
    fields (for records with odd field text); the checksum is still computed
    from the numeric values unless given.
    """
    total = count + (address >> 8) + (address & 0xFF) + rtype + sum(data)
    if checksum is None:
        checksum = (-total) & 0xFF
    head = fields if fields is not None else "%02X%04X%02X" % (count, address, rtype)
    return ":" + head + data.hex().upper() + "%02X" % checksum


def data_records(address, data, size=16):
    """Data records for the bytes at address, size bytes each."""
    return [record(len(data[i:i + size]), address + i, 0, data[i:i + size])
            for i in range(0, len(data), size)]


EOF_RECORD = ":00000001FF"


def hex_file(lines, eol="\n", final_eol=True):
    text = eol.join(lines)
    if final_eol:
        text += eol
    return text.encode("latin-1")


def data_lines(image):
    """The data records the tool writes for image, a dict of address -> byte
    below 0x10000: runs of consecutive bytes cut into records of 16 from
    each run's start."""
    lines = []
    addresses = sorted(image)
    i = 0
    while i < len(addresses):
        start = addresses[i]
        run = bytearray()
        while i < len(addresses) and addresses[i] == start + len(run) and len(run) < 16:
            run.append(image[addresses[i]])
            i += 1
        lines.append(record(len(run), start, 0, bytes(run)))
    return lines


def normal_form(image):
    """The file the tool writes for image, a dict of address -> byte, CR LF."""
    return hex_file(data_lines(image) + [EOF_RECORD], eol="\r\n")


def address_record(rtype, value):
    """An extended address record (types 02 and 04, two bytes) or a start
    address record (types 03 and 05, four bytes) for value."""
    size = 2 if rtype in (2, 4) else 4
    return record(size, 0, rtype, value.to_bytes(size, "big"))


def extended_normal_form(image, segments=False, start=None):
    """The file --extended writes for image, a dict of 32-bit address ->
    byte: each 64 KB window in ascending order, the ones above the first
    after a type 02 record (segments) or type 04 record giving their base,
    records never crossing a window's end; start, a (type, value) pair,
    before the end-of-file record."""
    windows = {}
    for address, byte in image.items():
        windows.setdefault(address >> 16, {})[address & 0xFFFF] = byte
    lines = []
    for window in sorted(windows):
        if window:
            lines.append(address_record(2, window * 0x1000) if segments
                         else address_record(4, window))
        lines += data_lines(windows[window])
    if start:
        lines.append(address_record(*start))
    return hex_file(lines + [EOF_RECORD], eol="\r\n")


def image_of(*pieces):
    """A dict image from (address, bytes) pairs."""
    image = {}
    for address, data in pieces:
        for k, b in enumerate(data):
            image[address + k] = b
    return image


# CLI; OUT SPH,r29; OUT SREG,r0; OUT SPL,r28, and the same with the last two
# instructions exchanged.
SEQUENCE = bytes.fromhex("F894DEBF0FBECDBF")
PATCHED = bytes.fromhex("F894DEBFCDBF0FBE")

# CLI; OUT SPH,r29; SEI; OUT SPL,r28, the prologue of an interrupt handler
# that runs with interrupts enabled, and what --sei makes of it.
HANDLER = bytes.fromhex("F894DEBF7894CDBF")
HANDLER_PATCHED = bytes.fromhex("F894DEBFCDBF7894")

# CLI; OUT SPL,r24; OUT SREG,r0; OUT SPH,r25, a task switch that writes the
# low half first, its SEI kind, and what --spl-first makes of them.
SWITCH = bytes.fromhex("F8948DBF0FBE9EBF")
SWITCH_PATCHED = bytes.fromhex("F8948DBF9EBF0FBE")
SWITCH_SEI = bytes.fromhex("F8948DBF78949EBF")
SWITCH_SEI_PATCHED = bytes.fromhex("F8948DBF9EBF7894")
