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


def normal_form(image):
    """The file the tool writes for image, a dict of address -> byte: runs of
    consecutive bytes cut into records of 16 from each run's start, CR LF."""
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
    lines.append(EOF_RECORD)
    return hex_file(lines, eol="\r\n")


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
