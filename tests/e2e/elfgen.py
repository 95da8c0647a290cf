"""Builds small ELF32 files for AVR the way avr-gcc links them, for the
end-to-end cases and the fuzzer's seeds, and breaks them field by field.

    elf = build([Section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR,
                         data=code)],
                [Segment([".text"], paddr=0)],
                [Symbol("main", 0, len(code), STT_FUNC, ".text")])
    elf.data                                   the file's bytes
    elf.with_header("e_machine", 3)            the bytes with one field changed
    elf.with_section(".text", "sh_size", 9)    ... a section header's field
    elf.with_segment(0, "p_offset", 9)         ... a program header's
    elf.with_symbol("main", "st_shndx", 99)    ... a symbol's
    elf.exchanged(0x1C, 0x44)                  the bytes with the sequences at
                                               those load addresses reordered
    elf.flash(data)                            the flash image of data, a file of
                                               elf's layout: .text and .data at
                                               their load addresses

The file holds the ELF header, the program header table, the sections'
contents in their order and the section header table at the end, as GNU
ld writes them; with tables_first the section header table comes right
after the program header table instead. The section header string table,
and the symbol and string tables when symbols are given, are added after
the given sections.
"""
import struct
from dataclasses import dataclass, field
from typing import Optional, Union

ET_EXEC = 2
EM_AVR = 83
PT_LOAD = 1
SHT_PROGBITS = 1
SHT_SYMTAB = 2
SHT_STRTAB = 3
SHT_NOBITS = 8
SHF_WRITE = 0x1
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
CODE = SHF_ALLOC | SHF_EXECINSTR
DATA = SHF_ALLOC | SHF_WRITE
STT_NOTYPE = 0
STT_OBJECT = 1
STT_FUNC = 2
STT_SECTION = 3
STB_LOCAL = 0
STB_GLOBAL = 1
SHN_ABS = 0xFFF1

HEADER_SIZE = 52
PROGRAM_HEADER_SIZE = 32
SECTION_HEADER_SIZE = 40
SYMBOL_SIZE = 16

# Each field: its offset in its structure and its struct format.
HEADER_FIELDS = {
    "ei_class": (4, "B"), "ei_data": (5, "B"), "ei_version": (6, "B"),
    "e_type": (16, "H"), "e_machine": (18, "H"), "e_version": (20, "I"),
    "e_entry": (24, "I"), "e_phoff": (28, "I"), "e_shoff": (32, "I"), "e_flags": (36, "I"),
    "e_ehsize": (40, "H"), "e_phentsize": (42, "H"), "e_phnum": (44, "H"),
    "e_shentsize": (46, "H"), "e_shnum": (48, "H"), "e_shstrndx": (50, "H"),
}
SECTION_FIELDS = {
    "sh_name": (0, "I"), "sh_type": (4, "I"), "sh_flags": (8, "I"), "sh_addr": (12, "I"),
    "sh_offset": (16, "I"), "sh_size": (20, "I"), "sh_link": (24, "I"), "sh_info": (28, "I"),
    "sh_addralign": (32, "I"), "sh_entsize": (36, "I"),
}
SEGMENT_FIELDS = {
    "p_type": (0, "I"), "p_offset": (4, "I"), "p_vaddr": (8, "I"), "p_paddr": (12, "I"),
    "p_filesz": (16, "I"), "p_memsz": (20, "I"), "p_flags": (24, "I"), "p_align": (28, "I"),
}
SYMBOL_FIELDS = {
    "st_name": (0, "I"), "st_value": (4, "I"), "st_size": (8, "I"), "st_info": (12, "B"),
    "st_other": (13, "B"), "st_shndx": (14, "H"),
}


@dataclass
class Section:
    name: str
    type: int
    flags: int = 0
    addr: int = 0
    data: bytes = b""
    size: Optional[int] = None     # of a SHT_NOBITS section
    link: Union[int, str] = 0      # an index or a section's name
    info: int = 0
    align: int = 1
    entsize: int = 0


@dataclass
class Segment:
    sections: list                 # the names of the sections it loads
    paddr: int                     # its load address
    flags: int = 5                 # PF_R | PF_X


@dataclass
class Symbol:
    name: str
    value: int
    size: int = 0
    type: int = STT_NOTYPE
    section: Union[None, int, str] = None   # a name, an index, None for SHN_UNDEF
    bind: int = STB_LOCAL


@dataclass
class Elf:
    data: bytes
    phoff: int
    shoff: int
    index: dict                    # section name -> index
    offset: dict                   # section name -> file offset
    symbols: dict = field(default_factory=dict)   # symbol name -> index
    loads: list = field(default_factory=list)     # (load address, size, file offset)
    placed: dict = field(default_factory=dict)    # section name -> its entry in loads

    def _with(self, at, fmt, value):
        data = bytearray(self.data)
        struct.pack_into("<" + fmt, data, at, value)
        return bytes(data)

    def with_header(self, name, value):
        at, fmt = HEADER_FIELDS[name]
        return self._with(at, fmt, value)

    def with_section(self, section, name, value):
        index = self.index[section] if isinstance(section, str) else section
        at, fmt = SECTION_FIELDS[name]
        return self._with(self.shoff + index * SECTION_HEADER_SIZE + at, fmt, value)

    def with_segment(self, index, name, value):
        at, fmt = SEGMENT_FIELDS[name]
        return self._with(self.phoff + index * PROGRAM_HEADER_SIZE + at, fmt, value)

    def with_symbol(self, symbol, name, value):
        index = self.symbols[symbol] if isinstance(symbol, str) else symbol
        at, fmt = SYMBOL_FIELDS[name]
        return self._with(self.offset[".symtab"] + index * SYMBOL_SIZE + at, fmt, value)

    def file_offset(self, address):
        for load, size, offset in self.loads:
            if load <= address < load + size:
                return offset + address - load
        raise ValueError("no section loads address 0x%X" % address)

    def flash(self, data=None):
        """What avr-objcopy -j .text -j .data takes of data (the file's
        own bytes by default): (load address, bytes) of each of those
        sections that a segment loads below 0x800000, by address."""
        data = self.data if data is None else data
        return sorted((load, data[offset:offset + size])
                      for name, (load, size, offset) in self.placed.items()
                      if name in (".text", ".data") and load < 0x800000 and size > 0)

    def exchanged(self, *addresses):
        """The file with the third and fourth instruction of the sequence at
        each load address exchanged, as the tool leaves it."""
        data = bytearray(self.data)
        for address in addresses:
            at = self.file_offset(address)
            data[at + 4:at + 8] = data[at + 6:at + 8] + data[at + 4:at + 6]
        return bytes(data)


def _align(n, alignment):
    return (n + alignment - 1) // alignment * alignment if alignment > 1 else n


def build(sections, segments, symbols=None, tables_first=False, entry=0):
    """An ELF file of the sections (without the null section, which comes
    first), loaded by the segments, with a symbol table of symbols unless
    that is None."""
    sections = list(sections)
    names = {}
    if symbols is not None:
        sections.append(Section(".symtab", SHT_SYMTAB, link=".strtab", align=4,
                                entsize=SYMBOL_SIZE))
        sections.append(Section(".strtab", SHT_STRTAB))
    sections.append(Section(".shstrtab", SHT_STRTAB))
    index = {s.name: k + 1 for k, s in enumerate(sections)}

    shstrtab = bytearray(b"\0")
    for s in sections:
        names[s.name] = len(shstrtab)
        shstrtab += s.name.encode() + b"\0"
    symbol_index = {}
    if symbols is not None:
        strtab = bytearray(b"\0")
        table = bytearray(SYMBOL_SIZE)
        # Locals first, as the format wants; sh_info is the first global.
        ordered = sorted(symbols, key=lambda s: s.bind != STB_LOCAL)
        for k, sym in enumerate(ordered, start=1):
            name = 0
            if sym.name:
                name = len(strtab)
                strtab += sym.name.encode() + b"\0"
            shndx = (index[sym.section] if isinstance(sym.section, str)
                     else sym.section if sym.section is not None else 0)
            table += struct.pack("<IIIBBH", name, sym.value, sym.size,
                                 sym.bind << 4 | sym.type, 0, shndx)
            symbol_index[sym.name] = k
        first_global = 1 + sum(1 for s in ordered if s.bind == STB_LOCAL)
        for s in sections:
            if s.name == ".symtab":
                s.data, s.info = bytes(table), first_global
            elif s.name == ".strtab":
                s.data = bytes(strtab)
    sections[-1].data = bytes(shstrtab)

    phoff = HEADER_SIZE
    position = phoff + PROGRAM_HEADER_SIZE * len(segments)
    shnum = len(sections) + 1
    if tables_first:
        shoff = _align(position, 4)
        position = shoff + SECTION_HEADER_SIZE * shnum
    offsets = {}
    for s in sections:
        position = _align(position, s.align)
        offsets[s.name] = position
        if s.type != SHT_NOBITS:
            position += len(s.data)
    if not tables_first:
        shoff = _align(position, 4)
        position = shoff + SECTION_HEADER_SIZE * shnum

    data = bytearray(position)
    header = struct.pack("<4sBBBBB7sHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 0, bytes(7),
                         ET_EXEC, EM_AVR, 1, entry, phoff if segments else 0, shoff, 5,
                         HEADER_SIZE, PROGRAM_HEADER_SIZE, len(segments),
                         SECTION_HEADER_SIZE, shnum, index[".shstrtab"])
    data[0:HEADER_SIZE] = header
    by_name = {s.name: s for s in sections}
    loads = []
    placed = {}
    for k, segment in enumerate(segments):
        members = [by_name[name] for name in segment.sections]
        first = members[0]
        begin = offsets[first.name]
        file_end = max((offsets[s.name] + len(s.data) for s in members if s.type != SHT_NOBITS),
                       default=begin)
        memory_end = max(s.addr + (s.size if s.type == SHT_NOBITS else len(s.data))
                         for s in members)
        struct.pack_into("<IIIIIIII", data, phoff + k * PROGRAM_HEADER_SIZE, PT_LOAD, begin,
                         first.addr, segment.paddr, file_end - begin, memory_end - first.addr,
                         segment.flags, 1)
        for s in members:
            if s.type != SHT_NOBITS:
                loads.append((segment.paddr + offsets[s.name] - begin, len(s.data),
                              offsets[s.name]))
                placed[s.name] = loads[-1]
    for k, s in enumerate(sections, start=1):
        if s.type != SHT_NOBITS:
            data[offsets[s.name]:offsets[s.name] + len(s.data)] = s.data
        size = s.size if s.type == SHT_NOBITS else len(s.data)
        link = index[s.link] if isinstance(s.link, str) else s.link
        struct.pack_into("<IIIIIIIIII", data, shoff + k * SECTION_HEADER_SIZE, names[s.name],
                         s.type, s.flags, s.addr, offsets[s.name], size, link, s.info, s.align,
                         s.entsize)
    return Elf(bytes(data), phoff, shoff, index, offsets, symbol_index, loads, placed)


# CLI; OUT SPH,r29; OUT SREG,r0; OUT SPL,r28, and the same with the last two
# instructions exchanged (as in hexgen).
SEQUENCE = bytes.fromhex("F894DEBF0FBECDBF")
PATCHED = bytes.fromhex("F894DEBFCDBF0FBE")


def words(*values):
    """Instruction words, low byte first."""
    return b"".join(struct.pack("<H", v) for v in values)


NOP = words(0x0000)
RET = words(0x9508)
PUSH_FRAME = words(0x93CF, 0x93DF, 0xB7CD, 0xB7DE)   # PUSH r28; PUSH r29; IN r28,SPL; IN r29,SPH


def decoy_program(base=0x0000, stripped=False, tables_first=False):
    """A program with code at base: a table in program memory that holds
    the sequence's bytes, a function whose prologue has a sequence, a
    function with two sequences that each have a label inside, one at
    their third instruction and one at their fourth, a sequence already in
    the safe order, and the sequence's bytes in the initial values of
    .data, in EEPROM and in a section that is not loaded. Without symbols
    when stripped.

    Returns the file and the load addresses of the four matches in the
    code: the table's, the prologue's, and the two with labels."""
    table = SEQUENCE + bytes(range(0x10, 0x18))
    frame = PUSH_FRAME + SEQUENCE + NOP * 10 + RET
    labels = NOP + SEQUENCE + SEQUENCE + NOP * 7 + RET
    safe = PUSH_FRAME + PATCHED + RET + NOP * 2
    text = NOP * 4 + table + frame + labels + safe
    at_table = base + 8
    at_frame = at_table + len(table)
    at_labels = at_frame + len(frame)
    at_safe = at_labels + len(labels)
    data_load = base + len(text)
    sections = [
        Section(".text", SHT_PROGBITS, CODE, base, text, align=2),
        Section(".data", SHT_PROGBITS, DATA, 0x800100, SEQUENCE),
        Section(".bss", SHT_NOBITS, DATA, 0x800108, size=4),
        Section(".eeprom", SHT_PROGBITS, DATA, 0x810000, SEQUENCE),
        Section(".comment", SHT_PROGBITS, 0x30, 0, b"GCC: " + SEQUENCE + b"\0"),
    ]
    segments = [Segment([".text"], base), Segment([".data"], data_load, 6),
                Segment([".bss"], 0x800108, 6), Segment([".eeprom"], 0x810000, 6)]
    symbols = None if stripped else [
        Symbol("", base, 0, STT_SECTION, ".text"),
        Symbol("prog.c", 0, 0, 4, SHN_ABS),
        Symbol("__vectors", base, 0, STT_NOTYPE, ".text", STB_GLOBAL),
        Symbol("pattern_table", at_table, len(table), STT_OBJECT, ".text"),
        Symbol("frame", at_frame, len(frame), STT_FUNC, ".text", STB_GLOBAL),
        Symbol("labels", at_labels, len(labels), STT_FUNC, ".text", STB_GLOBAL),
        Symbol("inside", at_labels + 2 + 4, 0, STT_NOTYPE, ".text"),
        Symbol("late", at_labels + 10 + 6, 0, STT_NOTYPE, ".text"),
        Symbol("safe", at_safe, len(safe), STT_FUNC, ".text", STB_GLOBAL),
        Symbol("initial", 0x800100, 8, STT_OBJECT, ".data"),
        Symbol("__data_load_start", data_load, 0, STT_NOTYPE, SHN_ABS, STB_GLOBAL),
    ]
    elf = build(sections, segments, symbols, tables_first)
    return elf, (at_table, at_frame + 8, at_labels + 2, at_labels + 10)
