#!/usr/bin/env python3
"""Writes the benchmark's inputs, the same bytes on every run.

usage: make_inputs.py [--hostile] OUTPUT_DIRECTORY

Every HEX file has 16-byte data records with CR LF line ends, as avr-objcopy
writes them, and random code bytes with the usual stack-pointer sequence
(F8 94 DE BF 0F BE CD BF) placed at distinct addresses:

  full_64k.hex         65,535 bytes at 0x0000-0xFFFE, the largest image the
                       tool takes (about 184 KB of text), 300 sequences
  firmware_32k.hex     a firmware for a 32 KB part: 30,000 bytes from 0x0000,
                       the last record short, 40 sequences
  image_1k.hex, image_8k.hex, image_32k.hex
                       images of 1, 8 and 32 KB; with full_64k.hex they show
                       how the cost grows with the size
  zero_length_64k.hex  a file that reaches 0xFFFF with many zero-length
                       records: data records in every other 16-byte block,
                       a zero-length record in each block between them and
                       one at 0xFFFF
  program_256k.hex     a program that fills a 256 KB part (ATmega2560):
                       262,144 bytes, 1,200 sequences, with an extended
                       segment address record before each 64 KB above the
                       first, as avr-objcopy writes them; only --extended
                       reads it
  one_record.hex       one record of 16 bytes, for what a run costs at least
  firmware_32k.elf     the program of firmware_32k.hex as the ELF file
                       avr-gcc -g links (that HEX file is what avr-objcopy
                       -O ihex -j .text -j .data makes of it): the code in
                       .text with a function symbol every 152 bytes, and
                       debug sections four times the code's size
  program_256k.elf     the same for the program of program_256k.hex

and, with --hostile, files made to cost as much as a file of their size
can (run with --extended where the name says so), whose figures docs/
performance.md keeps in view:

  windows_8192.hex     --extended: one byte in each of 8,192 64 KB windows,
                       each after its extended linear address record
  windows_65536.hex    --extended: the same in all 65,536 windows
  window_ends_8192.hex --extended: a byte at both ends of each of 8,192
                       windows, so that each window's data spans all of it
  segments_1m.hex      --extended: 65,536 extended segment address records,
                       each followed by a one-byte record, so one byte in
                       every 16 over 1 MB
  one_byte_lines.hex   --extended: 524,288 one-byte records, one at every
                       other address of 1 MB, in 16 windows
  shuffled_lines.hex   32,768 one-byte records at the even addresses of
                       64 KB, in random order
  shuffled_windows.hex --extended: 524,288 one-byte records, one in every 16
                       bytes of 8 MB, in random order, each after its
                       extended linear address record
  symbols_1m.elf       a million symbols in 4 KB of code: functions, data
                       objects and labels
  sections_60000.elf   60,000 code sections of one instruction each and
                       65,535 program headers, each section loaded by its
                       own segment, in the reverse order of the sections,
                       the last 5,535 loading some of them once more
  nested_objects.elf   128 KB of code, all of it one data object: 32,768
                       small objects in its first half, a sequence every 8
                       bytes in its second
  string_tables.elf    256 symbol tables of one symbol each, all naming
                       their symbols from one string table of 1 MB
  long_names.elf       16,384 functions, each named by the one name of 1 MB
                       that the string table holds
"""
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import elfgen  # noqa: E402

SEQUENCE = bytes([0xF8, 0x94, 0xDE, 0xBF, 0x0F, 0xBE, 0xCD, 0xBF])


def record(address, data, record_type=0):
    """One record line, upper case, CR LF."""
    fields = bytes([len(data), address >> 8, address & 0xFF, record_type]) + data
    checksum = (-sum(fields)) & 0xFF
    return ":" + (fields + bytes([checksum])).hex().upper() + "\r\n"


EOF_RECORD = ":00000001FF\r\n"


def code_bytes(size, sequences, seed):
    """size bytes of random words with the given number of sequences placed
    at distinct even addresses."""
    rng = random.Random(seed)
    code = bytearray(rng.getrandbits(8) for _ in range(size))
    slots = rng.sample(range(0, size // 8), sequences)
    for slot in slots:
        code[slot * 8:slot * 8 + 8] = SEQUENCE
    return bytes(code)


def records_16(start, data):
    return "".join(record(start + offset, data[offset:offset + 16])
                   for offset in range(0, len(data), 16))


def image_file(size, sequences, seed):
    return records_16(0, code_bytes(size, sequences, seed)) + EOF_RECORD


def zero_length_file(seed):
    data = code_bytes(0x10000, 200, seed)
    lines = []
    for block in range(0x1000):
        address = block * 16
        if block % 2 == 0:
            lines.append(record(address, data[address:address + 16]))
        else:
            lines.append(record(address, b""))
    lines.append(record(0xFFFF, b""))
    return "".join(lines) + EOF_RECORD


def segmented_file(size, sequences, seed):
    """size bytes from 0 in 16-byte records, each 64 KB above the first
    after an extended segment address record."""
    data = code_bytes(size, sequences, seed)
    lines = []
    for start in range(0, size, 0x10000):
        if start:
            segment = start >> 4
            lines.append(record(0, bytes([segment >> 8, segment & 0xFF]), 0x02))
        lines.append(records_16(0, data[start:start + 0x10000]))
    return "".join(lines) + EOF_RECORD


def elf_file(size, sequences, seed):
    """The program of image_file(size, sequences, seed) as an ELF file with
    symbols and debug information."""
    code = code_bytes(size, sequences, seed)
    rng = random.Random(seed)
    debug = [elfgen.Section(name, elfgen.SHT_PROGBITS, data=rng.randbytes(int(size * share)))
             for name, share in ((".debug_info", 2.0), (".debug_abbrev", 0.15),
                                 (".debug_line", 0.7), (".debug_str", 0.45),
                                 (".debug_frame", 0.2), (".debug_loc", 0.4),
                                 (".debug_ranges", 0.1))]
    # Functions of 152 bytes, a multiple of the 8 bytes at which the
    # sequences are placed, so that no symbol lies inside one.
    symbols = [elfgen.Symbol("function_%d" % k, start, min(152, size - start), elfgen.STT_FUNC,
                             ".text", elfgen.STB_GLOBAL)
               for k, start in enumerate(range(0, size, 152))]
    text = elfgen.Section(".text", elfgen.SHT_PROGBITS, elfgen.CODE, 0, code, align=2)
    return elfgen.build([text] + debug, [elfgen.Segment([".text"], 0)], symbols).data


ONE_RECORD = "one_record.hex"


def all_inputs():
    """The name and text of every input file."""
    return {
        ONE_RECORD: image_file(16, 0, 7),
        "full_64k.hex": image_file(0xFFFF, 300, 1),
        "firmware_32k.hex": image_file(30000, 40, 2),
        "image_1k.hex": image_file(1024, 4, 3),
        "image_8k.hex": image_file(8192, 30, 4),
        "image_32k.hex": image_file(32768, 120, 5),
        "zero_length_64k.hex": zero_length_file(6),
        "program_256k.hex": segmented_file(0x40000, 1200, 8),
        "firmware_32k.elf": elf_file(30000, 40, 2),
        "program_256k.elf": elf_file(0x40000, 1200, 8),
    }


def linear_base(window):
    return record(0, bytes([window >> 8, window & 0xFF]), 0x04)


def segment_base(segment):
    return record(0, bytes([segment >> 8, segment & 0xFF]), 0x02)


def window_bytes(windows, offsets):
    """A byte at each of the offsets in each of the windows, each window
    after the extended linear address record that gives its base."""
    rng = random.Random(windows)
    lines = []
    for window in range(windows):
        lines.append(linear_base(window))
        lines += [record(offset(window), bytes([rng.getrandbits(8)])) for offset in offsets]
    return "".join(lines) + EOF_RECORD


def spread_segments():
    """One byte after each of the 65,536 segment bases: one in every 16 bytes
    of 1 MB."""
    rng = random.Random(10)
    return "".join(segment_base(segment) + record(0, bytes([rng.getrandbits(8)]))
                   for segment in range(0x10000)) + EOF_RECORD


def one_byte_lines():
    """A one-byte record at every other address of 1 MB."""
    rng = random.Random(11)
    lines = []
    for window in range(16):
        if window:
            lines.append(linear_base(window))
        lines += [record(address, bytes([rng.getrandbits(8)]))
                  for address in range(0, 0x10000, 2)]
    return "".join(lines) + EOF_RECORD


def shuffled_lines():
    rng = random.Random(12)
    addresses = list(range(0, 0x10000, 2))
    rng.shuffle(addresses)
    return "".join(record(a, bytes([rng.getrandbits(8)])) for a in addresses) + EOF_RECORD


def shuffled_windows():
    rng = random.Random(13)
    addresses = list(range(0, 0x800000, 16))
    rng.shuffle(addresses)
    return "".join(linear_base(a >> 16) + record(a & 0xFFFF, bytes([rng.getrandbits(8)]))
                   for a in addresses) + EOF_RECORD


def symbol_entry(name, value, size, kind, section=1):
    return struct.pack("<IIIBBH", name, value, size, elfgen.STB_GLOBAL << 4 | kind, 0, section)


def elf_with_tables(code, tables, strings, sections_before=()):
    """An ELF file of code in .text at 0 (section 1) with the symbol tables
    tables (the bytes of each, the null symbol first) naming their symbols
    from the one string table strings."""
    text = elfgen.Section(".text", elfgen.SHT_PROGBITS, elfgen.CODE, 0, code, align=2)
    symtabs = [elfgen.Section(".symtab%d" % k, elfgen.SHT_SYMTAB, data=table, link=".strtab",
                              align=4, entsize=elfgen.SYMBOL_SIZE)
               for k, table in enumerate(tables)]
    strtab = elfgen.Section(".strtab", elfgen.SHT_STRTAB, data=strings)
    return elfgen.build([text] + symtabs + [strtab], [elfgen.Segment([".text"], 0)]).data


NULL_SYMBOL = bytes(elfgen.SYMBOL_SIZE)


def million_symbols():
    """A million symbols in 4 KB of code with four sequences: a function,
    an object and a label in every 6 bytes, over and over, named from 16
    names."""
    code = code_bytes(4096, 4, 13)
    names = b"\0" + b"".join(b"name_%02d\0" % k for k in range(16))
    kinds = (elfgen.STT_FUNC, elfgen.STT_OBJECT, elfgen.STT_NOTYPE)
    table = NULL_SYMBOL + b"".join(
        symbol_entry(1 + 8 * (k % 16), (k * 6) % 4090, 2 if k % 3 < 2 else 0, kinds[k % 3])
        for k in range(1000000))
    return elf_with_tables(code, [table], names)


def many_sections():
    """60,000 code sections of 2 bytes and 65,535 program headers."""
    count, headers = 60000, 0xFFFF
    sections = [elfgen.Section(".t%d" % k, elfgen.SHT_PROGBITS, elfgen.CODE, 2 * k, elfgen.NOP)
                for k in range(count)]
    segments = [elfgen.Segment([".t%d" % k], 2 * k) for k in reversed(range(count))]
    segments += [elfgen.Segment([".t%d" % (k * 7 % count)], k * 7 % count * 2)
                 for k in range(headers - count)]
    return elfgen.build(sections, segments).data


def nested_objects():
    """128 KB of code that one object spans, small objects in its first
    half, sequences in its second."""
    half = 0x10000
    code = bytes(half) + SEQUENCE * (half // 8)
    table = NULL_SYMBOL + symbol_entry(0, 0, 2 * half, elfgen.STT_OBJECT) + b"".join(
        symbol_entry(0, 2 * k, 1, elfgen.STT_OBJECT) for k in range(half // 2))
    return elf_with_tables(code, [table], b"\0")


def shared_string_table():
    """256 symbol tables, all naming from one string table of 1 MB."""
    strings = b"\0" + b"".join(b"s%07d\0" % k for k in range(0x100000 // 9))
    tables = [NULL_SYMBOL + symbol_entry(1 + 9 * k, 2 * k, 2, elfgen.STT_FUNC)
              for k in range(256)]
    return elf_with_tables(code_bytes(4096, 4, 14), tables, strings)


def long_names():
    """16,384 functions, all named by one name of 1 MB."""
    strings = b"\0" + b"n" * (0x100000 - 2) + b"\0"
    table = NULL_SYMBOL + b"".join(symbol_entry(1, 2 * (k % 2048), 2, elfgen.STT_FUNC)
                                   for k in range(16384))
    return elf_with_tables(code_bytes(4096, 0, 15), [table], strings)


# The hostile inputs: name -> (the options they are run with, what makes
# them).
HOSTILE = {
    "windows_8192.hex": (["--extended"], lambda: window_bytes(
        8192, [lambda w: w * 0x9E37 & 0xFFFF])),
    "windows_65536.hex": (["--extended"], lambda: window_bytes(
        0x10000, [lambda w: w * 0x9E37 & 0xFFFF])),
    "window_ends_8192.hex": (["--extended"], lambda: window_bytes(
        8192, [lambda w: 0, lambda w: 0xFFFF])),
    "segments_1m.hex": (["--extended"], spread_segments),
    "one_byte_lines.hex": (["--extended"], one_byte_lines),
    "shuffled_lines.hex": ([], shuffled_lines),
    "shuffled_windows.hex": (["--extended"], shuffled_windows),
    "symbols_1m.elf": ([], million_symbols),
    "sections_60000.elf": ([], many_sections),
    "nested_objects.elf": ([], nested_objects),
    "string_tables.elf": ([], shared_string_table),
    "long_names.elf": ([], long_names),
}


def write_file(path, content):
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode("ascii"))


def write_inputs(directory, hostile=False):
    os.makedirs(directory, exist_ok=True)
    for name, content in all_inputs().items():
        write_file(os.path.join(directory, name), content)
    if hostile:
        write_hostile_inputs(directory)


def write_hostile_inputs(directory, names=None):
    os.makedirs(directory, exist_ok=True)
    for name, (_, make) in HOSTILE.items():
        if names is None or name in names:
            write_file(os.path.join(directory, name), make())


if __name__ == "__main__":
    arguments = sys.argv[1:]
    with_hostile = arguments[:1] == ["--hostile"]
    if with_hostile:
        arguments = arguments[1:]
    if len(arguments) != 1:
        sys.exit(__doc__)
    write_inputs(arguments[0], with_hostile)
