#!/usr/bin/env node
// Runs AVR firmware held in an Intel HEX file in avr8js, the simulator
// behind Wokwi, and writes what the firmware sends over UART0 to standard
// output.
//
//   node run_avr8js.js --modules DIR --mcu atmega328p --cycles N file.hex
//
// DIR is the node_modules directory that holds avr8js. The run ends when
// the firmware sleeps with interrupts disabled (status 0), or after N
// cycles (status 2). Status 1 is a usage or file error.
'use strict';

const fs = require('fs');
const path = require('path');

// The parts of each chip the canary programs touch: the memories, UART0
// and the timers, with the interrupt vectors as word addresses. The
// ATmega168 and ATmega328P share their vector table, and so do the
// ATmega1280 and ATmega2560.
const SMALL = {
  usart: {},
  timers: [
    ['timer0Config', {}],
    ['timer1Config', {}],
    ['timer2Config', {}],
  ],
};
const LARGE = {
  usart: {rxCompleteInterrupt: 0x32, dataRegisterEmptyInterrupt: 0x34, txCompleteInterrupt: 0x36},
  timers: [
    ['timer0Config', {compAInterrupt: 0x2a, compBInterrupt: 0x2c, ovfInterrupt: 0x2e}],
    ['timer1Config', sixteenBit(0x80, 0x6f, 0x36, 0x20)],
    ['timer2Config', {compAInterrupt: 0x1a, compBInterrupt: 0x1c, ovfInterrupt: 0x1e}],
    ['timer1Config', sixteenBit(0x90, 0x71, 0x38, 0x3e)],
    ['timer1Config', sixteenBit(0xa0, 0x72, 0x39, 0x52)],
    ['timer1Config', sixteenBit(0x120, 0x73, 0x3a, 0x5c)],
  ],
};
const MCUS = {
  atmega168: {flash: 0x4000, sram: 0x400, ...SMALL},
  atmega328p: {flash: 0x8000, sram: 0x800, ...SMALL},
  atmega1280: {flash: 0x20000, sram: 0x2000, extendedIo: 0x100, ...LARGE},
  atmega2560: {flash: 0x40000, sram: 0x2000, extendedIo: 0x100, ...LARGE},
};

// A 16-bit timer of the ATmega1280/2560 whose registers start at base,
// with output compare C, and its vectors from capture on.
function sixteenBit(base, timsk, tifr, vectors) {
  return {
    TCCRA: base, TCCRB: base + 1, TCCRC: base + 2, TCNT: base + 4, ICR: base + 6,
    OCRA: base + 8, OCRB: base + 10, OCRC: base + 12, TIMSK: timsk, TIFR: tifr,
    captureInterrupt: vectors, compAInterrupt: vectors + 2, compBInterrupt: vectors + 4,
    compCInterrupt: vectors + 6, ovfInterrupt: vectors + 8, OCFC: 8, OCIEC: 8,
  };
}

const SLEEP = 0x9588;
const CLOCK = 16000000;

function fail(message) {
  process.stderr.write(`run_avr8js: ${message}\n`);
  process.exit(1);
}

function readArguments(argv) {
  const options = {modules: null, mcu: null, cycles: null, file: null};
  for (let i = 0; i < argv.length; ++i) {
    const name = argv[i].replace(/^--/, '');
    if (argv[i].startsWith('--') && name in options && name !== 'file' && i + 1 < argv.length) {
      options[name] = argv[++i];
    } else if (!argv[i].startsWith('--') && options.file === null) {
      options.file = argv[i];
    } else {
      fail(`unexpected argument ${argv[i]}`);
    }
  }
  if (Object.values(options).includes(null)) {
    fail('usage: run_avr8js.js --modules DIR --mcu MCU --cycles N file.hex');
  }
  if (!(options.mcu in MCUS)) fail(`unknown MCU ${options.mcu}`);
  return options;
}

// Loads the data records into a flash image; extended segment and linear
// address records set the base, start address records are ignored.
function readHex(file, flashBytes) {
  const flash = new Uint8Array(flashBytes);
  let base = 0;
  const lines = fs.readFileSync(file, 'latin1').split(/\r?\n/);
  for (const [n, line] of lines.entries()) {
    if (line === '') continue;
    const bytes = Buffer.from(line.slice(1), 'hex');
    if (line[0] !== ':' || bytes.length < 5 || bytes.length !== bytes[0] + 5) {
      fail(`${file}: line ${n + 1} is no record`);
    }
    const [count, high, low, type] = bytes;
    const data = bytes.subarray(4, 4 + count);
    if (type === 0) {
      const address = base + (high << 8) + low;
      if (address + count > flashBytes) fail(`${file}: line ${n + 1} lies beyond the flash`);
      flash.set(data, address);
    } else if (type === 1) {
      break;
    } else if (type === 2) {
      base = ((data[0] << 8) | data[1]) << 4;
    } else if (type === 4) {
      base = ((data[0] << 8) | data[1]) << 16;
    }
  }
  return new Uint16Array(flash.buffer);
}

function main() {
  const options = readArguments(process.argv.slice(2));
  const avr8js = require(path.resolve(options.modules, 'avr8js'));
  const mcu = MCUS[options.mcu];
  const program = readHex(options.file, mcu.flash);
  // The data space holds the registers and I/O below the SRAM.
  const cpu = new avr8js.CPU(program, mcu.sram + (mcu.extendedIo || 0));
  for (const [name, changes] of mcu.timers) {
    new avr8js.AVRTimer(cpu, {...avr8js[name], ...changes});
  }
  const usart = new avr8js.AVRUSART(cpu, {...avr8js.usart0Config, ...mcu.usart}, CLOCK);
  const output = [];
  usart.onByteTransmit = (value) => output.push(value);

  const limit = Number(options.cycles);
  let asleep = false;
  while (cpu.cycles < limit) {
    avr8js.avrInstruction(cpu);
    cpu.tick();
    if (program[cpu.pc] === SLEEP && !cpu.interruptsEnabled) {
      asleep = true;
      break;
    }
  }
  process.stdout.write(Buffer.from(output));
  if (!asleep) {
    process.stderr.write(`run_avr8js: no end after ${limit} cycles, at PC 0x${(2 * cpu.pc).toString(16)}\n`);
    process.exitCode = 2;
  }
}

main();
