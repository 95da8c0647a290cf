// The reader, the writer and the patch take fast ways for the usual input
// (16 bytes at a time, whole blocks of slots at once) and the general way
// for the rest. Here they are compared, on many random inputs, with the
// plain rules done one field, one slot and one window at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hex_fast.h"
#include "hex_file.h"
#include "platform.h"
#include "scratch_dir.h"
#include "sp_reorder.h"

namespace {

// The real files these tests write.
system_disk disk;

bool is_hex_digit(int c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// ---------------------------------------------------------------------------
// Blocks of 16 bytes.

using block_store = int (*)(const char *, std::uint16_t *);
using block_encode = unsigned (*)(const std::uint16_t *, char *);

const std::pair<const char *, block_store> STORES[] = {
    {"store_hex_block", store_hex_block}, {"store_hex_block_portable", store_hex_block_portable}};
const std::pair<const char *, block_encode> ENCODERS[] = {
    {"encode_hex_block", encode_hex_block},
    {"encode_hex_block_portable", encode_hex_block_portable}};

TEST(HexBlock, StoreTakesExactlyTheHexDigitsAtEveryPosition) {
  std::mt19937 random(1);
  const char digits[] = "0123456789abcdefABCDEF";
  for (const auto &[name, store] : STORES) {
    SCOPED_TRACE(name);
    for (int position = 0; position < 32; ++position) {
      for (int c = 0; c < 256; ++c) {
        char text[32];
        for (auto &t : text) t = digits[random() % 22];
        text[position] = static_cast<char>(c);
        std::array<std::uint16_t, 16> slots{};
        const int sum = store(text, slots.data());
        if (!is_hex_digit(c)) {
          ASSERT_EQ(sum, -1) << "character " << c << " at " << position;
          ASSERT_EQ(slots, (std::array<std::uint16_t, 16>{})) << "slots changed";
          continue;
        }
        int expected_sum = 0;
        for (int k = 0; k < 16; ++k) {
          const std::string pair(text + 2 * k, 2);
          const int byte = static_cast<int>(std::strtol(pair.c_str(), nullptr, 16));
          expected_sum += byte;
          ASSERT_EQ(slots[k], SLOT_PRESENT + byte) << "byte " << k;
        }
        ASSERT_EQ(sum, expected_sum);
      }
    }
  }
}

TEST(HexBlock, StoreLeavesABlockWithAHeldSlotAlone) {
  for (const auto &[name, store] : STORES) {
    for (int held = 0; held < 16; ++held) {
      std::array<std::uint16_t, 16> slots{};
      slots[held] = SLOT_PRESENT + 0x5A;
      const auto before = slots;
      EXPECT_EQ(store("00112233445566778899AABBCCDDEEFF", slots.data()), -1)
          << name << ", slot " << held;
      EXPECT_EQ(slots, before) << name;
    }
  }
}

TEST(HexBlock, EncodeWritesUpperCaseDigitsAndSums) {
  std::mt19937 random(2);
  for (const auto &[name, encode] : ENCODERS) {
    SCOPED_TRACE(name);
    for (int round = 0; round < 2000; ++round) {
      std::array<std::uint16_t, 16> slots;
      std::string expected;
      unsigned expected_sum = 0;
      for (auto &slot : slots) {
        const unsigned byte = round == 0 ? 0xFF : random() % 256;
        slot = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        expected += pair;
        expected_sum += byte;
      }
      char text[33] = {};
      ASSERT_EQ(encode(slots.data(), text), expected_sum);
      ASSERT_EQ(std::string(text), expected);
    }
  }
}

// ---------------------------------------------------------------------------
// Files, through the real reader and writer.

void write_file(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The field rule: the field's characters, up to its width or the end of
// the text, in a zero-filled buffer, converted by strtol in base 16.
long field(const std::string &text, std::size_t pos, std::size_t width, unsigned &checksum) {
  char scratch[8] = {};
  if (pos < text.size()) text.copy(scratch, std::min(width, text.size() - pos), pos);
  const long value = std::strtol(scratch, nullptr, 16);
  const auto bits = static_cast<unsigned long>(value);
  checksum += width == 4 ? ((bits >> 8) & 0xFF) + (bits & 0xFF) : bits & 0xFF;
  return value;
}

struct read_outcome {
  int result = 0;
  std::string message;
  std::vector<std::uint16_t> slots;
};

// The scan pass (load false) and the load pass done by the rules, one line
// and one field at a time, on the file's bytes.
read_outcome reference_read(const std::string &bytes, const std::string &path, bool load,
                            unsigned image_end) {
  read_outcome out;
  if (load) out.slots.assign(image_end + 1, 0);
  // Text mode: CR LF reads as LF; a line ends after its line feed or at 254
  // characters.
  std::string text_stream;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
      text_stream += bytes[i];
  std::size_t next = 0;
  unsigned candidate = 0;
  char message[512];
  const auto fail = [&](const char *text) {
    out.result = 1;
    out.message = text;
    return out;
  };
  for (int number = 1;; ++number) {
    if (next >= text_stream.size()) {
      std::snprintf(message, sizeof message,
                    "Error: can not read line %d from input file %s\n", number, path.c_str());
      return fail(message);
    }
    std::size_t end = next;
    while (end < text_stream.size() && end - next < 254 && text_stream[end] != '\n') ++end;
    if (end < text_stream.size() && end - next < 254) ++end;  // the line feed
    const std::string line = text_stream.substr(next, end - next);
    next = end;
    const std::string text = line.substr(0, std::strlen(line.c_str()));
    unsigned checksum = 0;
    const unsigned count = field(text, 1, 2, checksum) & 0xFF;
    const unsigned address = field(text, 3, 4, checksum) & 0xFFFF;
    const unsigned type = field(text, 7, 2, checksum) & 0xFF;
    if (count == 0 && line.size() >= 11 && line.compare(0, 9, ":00000001") == 0 &&
        std::toupper(static_cast<unsigned char>(line[9])) == 'F' &&
        std::toupper(static_cast<unsigned char>(line[10])) == 'F')
      break;
    if (line.size() == 254 && line.back() != '\n' && next < text_stream.size()) {
      std::snprintf(message, sizeof message,
                    "Error: line %d longer than 254 characters in input file %s\n", number,
                    path.c_str());
      return fail(message);
    }
    if (address + count > 0xFFFF) {
      std::snprintf(message, sizeof message,
                    "Error: data beyond address 0xFFFE in line %d in input file %s\n", number,
                    path.c_str());
      return fail(message);
    }
    candidate = std::max(candidate, address + count);
    if (!load) continue;
    if (type != 0) {
      std::snprintf(message, sizeof message,
                    "Error: unsupported record type %d in line %d in input file %s\n%s",
                    static_cast<int>(type), number, path.c_str(),
                    type >= 2 && type <= 5 ? "Use --extended for records of type 2 to 5 "
                                             "(extended and start addresses).\n"
                                           : "");
      return fail(message);
    }
    const std::size_t length = text.size() - (!text.empty() && text.back() == '\n');
    if (length < 11 + 2 * count) {
      std::snprintf(message, sizeof message,
                    "Error: record too short for its byte count in line %d in input file %s\n",
                    number, path.c_str());
      return fail(message);
    }
    for (unsigned k = 0; k < count; ++k) {
      const unsigned byte = field(text, 9 + 2 * k, 2, checksum) & 0xFF;
      if (out.slots[address + k] != 0) {
        std::snprintf(message, sizeof message,
                      "Error: double entry at address 0x%04X, line %d in input file %s\n",
                      address + k, number, path.c_str());
        return fail(message);
      }
      out.slots[address + k] = static_cast<std::uint16_t>(SLOT_PRESENT + byte);
    }
    field(text, 9 + 2 * count, 2, checksum);
    if ((checksum & 0xFF) != 0) {
      std::snprintf(message, sizeof message,
                    "Error: wrong checksum %u in line %d in input file %s\n", checksum & 0xFF,
                    number, path.c_str());
      return fail(message);
    }
    if (line[0] != ':') {
      std::snprintf(message, sizeof message,
                    "Error: line %d does not begin with ':' in input file %s\n", number,
                    path.c_str());
      return fail(message);
    }
    // Only white space may follow the checksum; the line as read, NULs
    // included.
    for (std::size_t k = 11 + 2 * count; k < line.size(); ++k) {
      if (line[k] == '\0' || !std::isspace(static_cast<unsigned char>(line[k]))) {
        std::snprintf(message, sizeof message,
                      "Error: text after the checksum in line %d in input file %s\n", number,
                      path.c_str());
        return fail(message);
      }
    }
  }
  out.result = load ? 0 : -static_cast<int>(candidate);
  return out;
}

// The identity of the file that the scan pass read, for the load pass.
read_outcome tool_read(const std::string &path, bool load, unsigned image_end,
                       file_identity &identity) {
  read_outcome out;
  if (load) out.slots.assign(image_end + 1, 0);
  image = out.slots.data();
  testing::internal::CaptureStderr();
  out.result =
      read_hex_file(disk, path.c_str(), load, static_cast<std::uint16_t>(image_end), identity);
  out.message = testing::internal::GetCapturedStderr();
  image = nullptr;
  return out;
}

std::string record_text(std::mt19937 &random, unsigned address, const std::vector<int> &data) {
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ":%02X%04X00", static_cast<unsigned>(data.size()),
                address);
  std::string text = buffer;
  for (int byte : data) {
    std::snprintf(buffer, sizeof buffer, "%02X", static_cast<unsigned>(byte));
    text += buffer;
    sum += static_cast<unsigned>(byte);
  }
  std::snprintf(buffer, sizeof buffer, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  text += buffer;
  // Spellings that read the same: lower case, and a leading 0 of a byte
  // as a blank or a plus sign, which only the general way takes.
  if (random() % 8 == 0)
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
  if (random() % 4 == 0)
    for (std::size_t k = 1; k + 1 < text.size(); k += 2)
      if (text[k] == '0' && random() % 3 == 0) text[k] = " +"[random() % 2];
  return text;
}

// A file of records. Half the files are sound; the others have one fault at
// one record: a character that is no digit, a record cut short, a wrong
// checksum, another record type, bytes written twice, another start
// character, or something after the checksum (white space, which is no
// fault, or other text).
std::string random_hex_file(std::mt19937 &random) {
  std::string file;
  const std::string eol = random() % 2 ? "\r\n" : "\n";
  const unsigned records = 1 + random() % 60;
  const unsigned faulty = random() % 2 ? records : random() % records;
  const unsigned fault = random() % 7;
  unsigned address = random() % 4 == 0 ? 0xFF00 : random() % 0x1000;
  for (unsigned r = 0; r < records; ++r) {
    static const unsigned counts[] = {16, 16, 16, 32, 48, 0, 1, 15, 17, 31, 33};
    unsigned count = counts[random() % std::size(counts)];
    if (random() % 10 == 0) count = random() % 122;
    std::vector<int> data(count);
    for (auto &byte : data) byte = static_cast<int>(random() % 256);
    std::string line = record_text(random, address & 0xFFFF, data);
    if (r == faulty) {
      if (fault == 0) line[random() % line.size()] = " g:\t-x\0"[random() % 7];
      if (fault == 1) line.resize(random() % line.size());
      if (fault == 2) line.back() = line.back() == '0' ? '1' : '0';
      if (fault == 3) line[8] = "12"[random() % 2];
      if (fault == 5) line[0] = " \xEF;\0"[random() % 4];
      if (fault == 6) {
        static const std::string after[] = {" ",  "\t \v\f", "\r",  ":", "0",
                                            " x", std::string(1, '\0'), "\r:0100"};
        line += after[random() % std::size(after)];
      }
    }
    file += line + eol;
    // The next address, or a little beyond it; the faulty record of the
    // last kind is followed by one that starts within it.
    if (r == faulty && fault == 4)
      address += count / 2;
    else
      address += count + (random() % 3 == 0 ? random() % 8 : 0);
  }
  // The end-of-file record, its digits in either case.
  static const std::string eof_records[] = {":00000001FF", ":00000001ff", ":00000001Ff"};
  if (random() % 8 != 0) file += eof_records[random() % 3] + eol;
  return file;
}

TEST(ReadHexFile, BothPassesMatchTheRulesOnRandomFiles) {
  const scratch_dir dir;
  const auto path = dir.file("read.hex");
  std::mt19937 random(3);
  int loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string bytes = random_hex_file(random);
    write_file(path, bytes);
    file_identity identity;
    const read_outcome scan = tool_read(path.string(), false, 0, identity);
    const read_outcome expected_scan = reference_read(bytes, path.string(), false, 0);
    ASSERT_EQ(scan.result, expected_scan.result) << bytes;
    ASSERT_EQ(scan.message, expected_scan.message) << bytes;
    if (scan.result >= 0) continue;  // failed, or no record claims any address
    const auto image_end = static_cast<unsigned>(-scan.result);
    const read_outcome load = tool_read(path.string(), true, image_end, identity);
    const read_outcome expected_load = reference_read(bytes, path.string(), true, image_end);
    ASSERT_EQ(load.result, expected_load.result) << bytes;
    ASSERT_EQ(load.message, expected_load.message) << bytes;
    // After a failure the image is thrown away, so only a success's counts.
    if (load.result == 0) {
      ASSERT_EQ(load.slots, expected_load.slots) << bytes;
      ++loaded;
    }
  }
  // The files are meant to load often, not only to fail.
  EXPECT_GT(loaded, 500);
}

// The writer's rule: runs of present bytes, cut into records of 16 from
// each run's start, each record as printf writes it, CR LF after each.
std::string reference_write(const std::vector<std::uint16_t> &slots) {
  std::string text;
  unsigned start = 0;
  unsigned length = 0;
  const auto emit = [&]() {
    char record[64];
    int n = std::snprintf(record, sizeof record, ":%02X%04X00", length, start);
    unsigned sum = length + (start >> 8) + (start & 0xFF);
    for (unsigned k = 0; k < length; ++k) {
      n += std::snprintf(record + n, sizeof record - n, "%02X", slots[start + k] & 0xFFu);
      sum += slots[start + k] & 0xFFu;
    }
    std::snprintf(record + n, sizeof record - n, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += record;
    length = 0;
  };
  for (unsigned a = 0; a < slots.size(); ++a) {
    if (length == 0) start = a;
    if (slots[a] >= SLOT_PRESENT) {
      if (++length == 16) emit();
    } else if (length > 0) {
      emit();
    }
  }
  return text + ":00000001FF\r\n";
}

TEST(WriteHexFile, MatchesTheRulesOnRandomImages) {
  const scratch_dir dir;
  const auto path = dir.file("write.hex");
  std::mt19937 random(4);
  for (int round = 0; round < 300; ++round) {
    // Runs and gaps of every length, up to the full 64 KB image.
    const unsigned image_end = round % 10 == 0 ? 0xFFFF : 1 + random() % 0x4000;
    std::vector<std::uint16_t> slots(image_end + 1, 0);
    for (unsigned a = 0; a < image_end;) {
      const unsigned run = 1 + random() % (random() % 2 ? 40 : 300);
      const bool present = random() % 3 != 0;
      for (unsigned k = 0; k < run && a < image_end; ++k, ++a)
        if (present) slots[a] = static_cast<std::uint16_t>(SLOT_PRESENT + random() % 256);
    }
    write_file(path, "old\n");
    image = slots.data();
    ASSERT_EQ(
        write_hex_file(disk, path.string().c_str(), static_cast<std::uint16_t>(image_end), nullptr),
        0);
    image = nullptr;
    ASSERT_EQ(read_file(path), reference_write(slots)) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// The patch on large images.

struct patched_image {
  std::vector<std::uint16_t> slots;
  std::string printed;
};

// One window at a time, every start address in order.
patched_image reference_patch(std::vector<std::uint16_t> slots) {
  static const std::uint16_t masks[8] = {0xFFFF, 0xFFFF, 0xFF0F, 0xFFFE,
                                         0xFF0F, 0xFFFE, 0xFF0F, 0xFFFE};
  static const std::uint16_t values[8] = {0x1F8, 0x194, 0x10E, 0x1BE,
                                          0x10F, 0x1BE, 0x10D, 0x1BE};
  patched_image out;
  const unsigned n = static_cast<unsigned>(slots.size()) - 1;
  for (unsigned i = 0; n > 6 && i < n - 6; ++i) {
    bool match = true;
    for (unsigned k = 0; k < 8 && match; ++k) match = (slots[i + k] & masks[k]) == values[k];
    if (!match) continue;
    std::swap(slots[i + 4], slots[i + 6]);
    std::swap(slots[i + 5], slots[i + 7]);
    char line[64];
    std::snprintf(line, sizeof line, "Folge ersetzt ab Adresse 0x%04X\n", i);
    out.printed += line;
  }
  out.slots = std::move(slots);
  return out;
}

patched_image tool_patch(std::vector<std::uint16_t> slots) {
  image = slots.data();
  quiet = 0;
  testing::internal::CaptureStdout();
  patch_sp_sequence(static_cast<std::uint16_t>(slots.size() - 1));
  std::fflush(stdout);
  patched_image out{{}, testing::internal::GetCapturedStdout()};
  image = nullptr;
  out.slots = std::move(slots);
  return out;
}

TEST(PatchSpSequence, LargeImagesMatchAScanOfEveryWindow) {
  std::mt19937 random(5);
  for (int round = 0; round < 200; ++round) {
    const unsigned image_end = round < 40 ? 7 + round : 1 + random() % 0xFFFF;
    std::vector<std::uint16_t> slots(image_end + 1, 0);
    for (unsigned a = 0; a < image_end; ++a)
      if (random() % 50 != 0) slots[a] = static_cast<std::uint16_t>(SLOT_PRESENT + random() % 256);
    // Sequences anywhere, the last possible window included, some of them
    // with other registers, some back to back, some cut by a gap.
    const unsigned sequences = 1 + random() % 300;
    for (unsigned s = 0; s < sequences && image_end >= 8; ++s) {
      const unsigned at = s == 0 ? image_end - 8 : random() % (image_end - 7);
      // OUT A,Rr: 1011 1AAr rrrr AAAA, low byte first.
      const auto out = [&random](unsigned port_low) {
        return std::array<unsigned, 2>{static_cast<unsigned>(random() % 16) << 4 | port_low,
                                       0xBEu | static_cast<unsigned>(random() % 2)};
      };
      const auto sph = out(0xE), sreg = out(0xF), spl = out(0xD);
      const unsigned bytes[8] = {0xF8, 0x94, sph[0], sph[1], sreg[0], sreg[1], spl[0], spl[1]};
      for (unsigned k = 0; k < 8; ++k)
        slots[at + k] = static_cast<std::uint16_t>(SLOT_PRESENT + bytes[k]);
      if (random() % 20 == 0) slots[at + random() % 8] = 0;
    }
    const auto expected = reference_patch(slots);
    const auto patched = tool_patch(slots);
    ASSERT_EQ(patched.slots, expected.slots) << "round " << round;
    ASSERT_EQ(patched.printed, expected.printed) << "round " << round;
  }
}

}  // namespace
