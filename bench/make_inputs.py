#!/usr/bin/env python3
"""Writes the benchmark's inputs, the same bytes on every run.

usage: make_inputs.py OUTPUT_DIRECTORY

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
"""
import os
import random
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


def write_inputs(directory):
    os.makedirs(directory, exist_ok=True)
    for name, content in all_inputs().items():
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode("ascii"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    write_inputs(sys.argv[1])
