// Items decoded ahead by the reader's threads: every extraction gives the status and the bytes
// that a reader without them gives, whatever the order of the requests and however many threads
// run; items held in memory are served from there once; memory stays within the budget; and the
// threads stop cleanly at any moment. Archives hold real .xz streams made by the xz CLI, and
// real files packed by zektool.
#include <gtest/gtest.h>
#include <lzma.h>
#include <malloc.h>
#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive_reader.hpp"
#include "archive/decode_ahead.hpp"
#include "zek_builder.hpp"

using namespace zek_test;

namespace {

// Text-like bytes from a small vocabulary: compressible, but with work for the decoder.
std::string words(std::size_t size, std::uint32_t seed) {
  static const char* const kWords[] = {"update ", "archive ", "item ",  "patch ",  "file ",
                                       "block ",  "stream ",  "index ", "thread ", "\n"};
  std::string out;
  out.reserve(size + 8);
  while (out.size() < size) {
    seed = seed * 1103515245u + 12345u;
    out += kWords[(seed >> 16) % 10];
  }
  out.resize(size);
  return out;
}

// `xz` with its block header's LZMA2 dictionary property set to `property`.
std::string with_dictionary_property(std::string xz, unsigned char property) {
  const std::size_t header = 12;  // the block header follows the stream header
  const std::size_t size = (static_cast<unsigned char>(xz[header]) + 1) * 4;
  xz[header + 4] = static_cast<char>(property);  // flags, filter ID, property size, property
  const std::uint32_t crc =
      lzma_crc32(reinterpret_cast<const uint8_t*>(xz.data() + header), size - 4, 0);
  for (int i = 0; i < 4; ++i) xz[header + size - 4 + i] = static_cast<char>(crc >> (8 * i));
  return xz;
}

// A stream whose compressed data is damaged 80% of the way in: the decoder writes some output
// windows before it finds out.
std::string damaged(std::string xz) {
  xz[xz.size() * 4 / 5] ^= 0x55;
  return xz;
}

struct Item {
  std::string name;
  std::string stored;
};

// What one extraction gave.
struct Extraction {
  int status;
  std::string bytes;
  bool operator==(const Extraction&) const = default;
};

void PrintTo(const Extraction& e, std::ostream* out) {
  *out << "status " << e.status << ", " << e.bytes.size() << " bytes";
}

Extraction extract(UpdateArchiveReader& reader, const std::string& name) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) throw std::runtime_error("tmpfile failed");
  const int status = reader.extract_to_stream(name.c_str(), out);
  std::fflush(out);
  std::string bytes;
  std::rewind(out);
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, out)) > 0;)
    bytes.append(chunk, got);
  std::fclose(out);
  return {status, bytes};
}

// What a reader that decodes nothing ahead gives for each name.
std::map<std::string, Extraction> direct_extractions(const std::string& archive,
                                                     const std::vector<std::string>& names) {
  UpdateArchiveReader reader;
  if (reader.open_archive(archive.c_str()) != 0) throw std::runtime_error("cannot open archive");
  std::map<std::string, Extraction> out;
  for (const std::string& name : names) out[name] = extract(reader, name);
  return out;
}

std::vector<std::string> names_of(const std::vector<Item>& items) {
  std::vector<std::string> names;
  for (const Item& item : items) names.push_back(item.name);
  return names;
}

std::string archive_of(const std::vector<Item>& items) {
  ZekBuilder builder;
  for (const Item& item : items) builder.item(item.name, item.stored);
  return builder.build();
}

// Every kind of item the pool meets: those it decodes, and those it must leave to the reader.
// Most are compressed at level 1, which the xz CLI does quickly; level 6 gives the largest
// dictionary the pool may allocate.
std::vector<Item> mixed_items() {
  std::vector<Item> items;
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::string level = i % 2 == 0 ? "-6" : "-1";
    items.push_back({"small/" + std::to_string(i), xz_compress(words(i * 6000 + i, i), level)});
  }
  const std::string odd = words(300001, 101);
  const std::string good = xz_compress("add \"bin/app\"\n");
  const std::vector<Item> kinds = {
      {"exactly two output windows", xz_compress(words(2 * kArchiveBufferSize, 100), "-6")},
      {"several blocks", xz_compress(odd, "-1 --block-size=65536")},
      {"CRC32, x86 BCJ", xz_compress(odd, "--check=crc32 --x86 --lzma2=preset=1")},
      {"no check", xz_compress(odd, "-1 --check=none")},
      {"empty stream", xz_compress("")},
      {"stored length 0", ""},
      {"damaged", damaged(xz_compress(words(1 << 20, 102), "-1"))},
      {"cut short", xz_compress(odd, "-1").substr(0, 5000)},
      {"not an xz stream", "plain text, not compressed at all"},
      {"extra bytes after the stream", good + "trailing bytes"},
      {"a second stream after the first", good + xz_compress(odd, "-1")},
      {"16 MiB dictionary, beyond the pool's", with_dictionary_property(good, 24)},
      {"96 MiB dictionary, beyond the reader's", with_dictionary_property(good, 29)},
      {"larger than the whole budget", xz_compress(words(kDecodeAheadBudget + 4096, 103), "-1")},
      {"half the budget", xz_compress(words(kDecodeAheadBudget / 2, 104), "-1")},
  };
  items.insert(items.end(), kinds.begin(), kinds.end());
  return items;
}

// An archive of every kind of item, and what a reader that decodes nothing ahead gives for each.
struct MixedArchive {
  std::string path;
  std::vector<std::string> names;
  std::map<std::string, Extraction> direct;
};

class DecodeAheadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir; }
  static void TearDownTestSuite() {
    delete mixed_;
    mixed_ = nullptr;
    delete dir_;
  }

  // Made on first use and kept for the suite: compressing megabytes takes the xz CLI a while.
  static const MixedArchive& mixed() {
    if (mixed_ == nullptr) {
      const std::vector<Item> items = mixed_items();
      const std::string path = dir_->file("mixed.zek");
      write_file(path, archive_of(items));
      mixed_ = new MixedArchive{path, names_of(items), direct_extractions(path, names_of(items))};
    }
    return *mixed_;
  }

  void open(const std::string& archive) { ASSERT_EQ(reader_.open_archive(archive.c_str()), 0); }

  static TempDir* dir_;
  static MixedArchive* mixed_;
  UpdateArchiveReader reader_;
};

TempDir* DecodeAheadTest::dir_ = nullptr;
MixedArchive* DecodeAheadTest::mixed_ = nullptr;

class DecodeAheadThreadsTest : public DecodeAheadTest,
                               public testing::WithParamInterface<unsigned> {};

}  // namespace

// Asked in the listed order, every item comes out as a direct extraction gives it, status and
// partial output of the failures included: while the threads still decode, and once they are
// idle.
TEST_P(DecodeAheadThreadsTest, EveryItemAsADirectExtractionGivesIt) {
  const MixedArchive& archive = mixed();
  open(archive.path);
  for (const bool idle_first : {false, true}) {
    SCOPED_TRACE(idle_first ? "asked once the threads are idle" : "asked at once");
    reader_.decode_ahead(archive.names, GetParam());
    ASSERT_NE(reader_.decoding_ahead(), nullptr);
    if (idle_first) reader_.decoding_ahead()->wait_until_idle();
    for (const std::string& name : archive.names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(extract(reader_, name), archive.direct.at(name));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, DecodeAheadThreadsTest, testing::Values(1u, 8u));

// Requests in another order than the list's, items asked twice, items not listed and names of
// no item: each gives what a direct extraction gives.
TEST_F(DecodeAheadTest, AnyOrderOfRequests) {
  const MixedArchive& archive = mixed();
  // The small items and a few failures: the order is what counts here, not the sizes.
  std::vector<std::string> listed = {"damaged", "stored length 0"};
  for (const std::string& name : archive.names) {
    if (name.starts_with("small/")) listed.push_back(name);
  }
  listed.push_back("a second stream after the first");
  std::vector<std::string> reversed(listed.rbegin(), listed.rend());
  std::vector<std::string> twice;
  for (const std::string& name : listed) twice.insert(twice.end(), {name, name});
  // Every other item listed, one name listed twice, and two names of no item.
  std::vector<std::string> some = {listed[3], "no such item", listed[3]};
  for (std::size_t i = 0; i < listed.size(); i += 2) some.push_back(listed[i]);
  some.push_back("");
  struct Case {
    const char* what;
    std::vector<std::string> list;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"asked in reverse", listed, reversed},
      {"each asked twice", listed, twice},
      {"some listed, all asked", some, listed},
      {"some listed, names of no item asked", some, {"no such item", "", listed[1], listed[3]}},
  };
  const auto& expected = archive.direct;
  open(archive.path);
  for (const unsigned threads : {1u, 4u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " on " + std::to_string(threads) + " threads");
      reader_.decode_ahead(c.list, threads);
      for (const std::string& name : c.asked) {
        SCOPED_TRACE(name);
        const auto known = expected.find(name);
        const Extraction want = known != expected.end() ? known->second : Extraction{6, ""};
        EXPECT_EQ(extract(reader_, name), want);
      }
    }
  }
}

// Once the threads are idle, the items they decoded no longer need the archive: with every
// stored byte overwritten, each comes out whole the first time, and decoding it again (the
// second request) meets the damage, as does an item that was not listed.
TEST_F(DecodeAheadTest, ItemsInMemoryAreServedFromThereOnce) {
  std::vector<Item> items;
  for (std::uint32_t i = 0; i < 12; ++i) {
    items.push_back({"item" + std::to_string(i), xz_compress(words(40000 + i * 1000, i), "-1")});
  }
  items.push_back({"not listed", xz_compress(words(1000, 99), "-1")});
  const std::string archive = dir_->file("served.zek");
  write_file(archive, archive_of(items));
  std::vector<std::string> listed = names_of(items);
  listed.pop_back();
  open(archive);
  reader_.decode_ahead(listed, 3);
  reader_.decoding_ahead()->wait_until_idle();

  // Zeros over every item's stored bytes (they lie together, in the order added), in the file
  // that the reader holds open.
  const ZekEntry* first = zek_lookup(reader_.archive(), items.front().name.c_str());
  const ZekEntry* last = zek_lookup(reader_.archive(), items.back().name.c_str());
  std::FILE* file = std::fopen(archive.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fseek(file, first->offset, SEEK_SET), 0);
  const std::string zeros(last->offset + last->length - first->offset, '\0');
  ASSERT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), file), zeros.size());
  ASSERT_EQ(std::fclose(file), 0);

  for (std::size_t i = 1; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i]);
    EXPECT_EQ(extract(reader_, listed[i]), (Extraction{0, words(40000 + i * 1000, i)}));
    EXPECT_EQ(extract(reader_, listed[i]).status, 39);
  }
  EXPECT_EQ(extract(reader_, "not listed").status, 39);
  // Bytes from memory that cannot be written are a short write, as a decode's are.
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(reader_.extract_to_stream(listed[0].c_str(), full), 70);
  std::fclose(full);
  EXPECT_EQ(extract(reader_, listed[0]).status, 39);
}

namespace {

// Bytes in use in the process's heap, as glibc's allocator counts them (every arena, and the
// blocks it maps by themselves).
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Whether heap_in_use sees allocations: it does not under a sanitizer's allocator.
bool heap_is_counted() {
  const std::size_t before = heap_in_use();
  void* volatile block = std::malloc(4 << 20);
  const bool counted = heap_in_use() >= before + (4 << 20);
  std::free(block);
  return counted;
}

}  // namespace

// Items worth three budgets, each fitting: once the threads are idle (waiting for room), the heap
// holds the budget at most, besides each thread's windows; after the items are taken the rest
// follow; stopping frees what was never taken.
TEST_F(DecodeAheadTest, MemoryStaysWithinTheBudget) {
  if (!heap_is_counted()) GTEST_SKIP() << "the allocator in use does not report through mallinfo2";
  const std::size_t item_size = kDecodeAheadBudget / 4 + 12345;
  std::vector<Item> items;
  for (std::uint32_t i = 0; i < 12; ++i) {
    items.push_back({"item" + std::to_string(i), xz_compress(words(item_size, i), "-1")});
  }
  const std::string archive = dir_->file("budget.zek");
  write_file(archive, archive_of(items));
  const std::vector<std::string> names = names_of(items);
  const unsigned threads = 4;
  const std::size_t windows = threads * 2 * kArchiveBufferSize;
  const std::size_t slack = 1 << 20;  // the pool's own records, gtest's, stdio's
  open(archive);
  const std::size_t baseline = heap_in_use();

  reader_.decode_ahead(names, threads);
  reader_.decoding_ahead()->wait_until_idle();
  const std::size_t idle = heap_in_use() - baseline;
  EXPECT_LE(idle, kDecodeAheadBudget + windows + slack);
  EXPECT_GE(idle, 3 * item_size);  // the budget is used: three items fit, a fourth does not

  for (std::uint32_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(extract(reader_, names[i]), (Extraction{0, words(item_size, i)}));
  }
  reader_.decode_ahead(names, threads);
  reader_.decoding_ahead()->wait_until_idle();
  reader_.stop_decoding_ahead();
  EXPECT_LE(heap_in_use(), baseline + slack);
}

// The threads stop, however busy, whichever way the reader lets go of them; what they had
// decoded is freed (the AddressSanitizer build finds a leak), and the reader goes on decoding
// items itself.
TEST_F(DecodeAheadTest, StopsWhileThreadsAreBusy) {
  const std::vector<std::string>& names = mixed().names;
  const auto& expected = mixed().direct;
  struct Way {
    const char* what;
    std::function<void(UpdateArchiveReader&)> stop;
  };
  const std::string archive = mixed().path;
  const Way ways[] = {
      {"stop_decoding_ahead", [](UpdateArchiveReader& r) { r.stop_decoding_ahead(); }},
      {"close_archive", [](UpdateArchiveReader& r) { r.close_archive(); }},
      {"open_archive again",
       [&](UpdateArchiveReader& r) { ASSERT_EQ(r.open_archive(archive.c_str()), 0); }},
      {"decode_ahead again", [&](UpdateArchiveReader& r) { r.decode_ahead(names, 2); }},
      {"one item taken first",
       [&](UpdateArchiveReader& r) {
         EXPECT_EQ(extract(r, names[0]), expected.at(names[0]));
         r.stop_decoding_ahead();
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    UpdateArchiveReader reader;
    ASSERT_EQ(reader.open_archive(archive.c_str()), 0);
    reader.decode_ahead(names, 8);
    way.stop(reader);
    if (!reader.is_open()) {
      ASSERT_EQ(reader.open_archive(archive.c_str()), 0);
    }
    for (const std::string& name : {names[1], std::string("damaged")}) {
      EXPECT_EQ(extract(reader, name), expected.at(name));
    }
  }
  // Destroyed while the threads decode.
  UpdateArchiveReader reader;
  ASSERT_EQ(reader.open_archive(archive.c_str()), 0);
  reader.decode_ahead(names, 8);
}

// The default thread count is the CPUs this thread may use but one: with a single CPU nothing
// starts, and the reader decodes everything itself as it always did.
TEST_F(DecodeAheadTest, ThreadCountFollowsTheAffinity) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) cpus.push_back(cpu);
  }
  const std::string archive = dir_->file("affinity.zek");
  write_file(archive, ZekBuilder().item("a", xz_compress("a")).build());
  open(archive);
  for (const std::size_t allowed : {1u, 2u}) {
    SCOPED_TRACE(allowed);
    if (cpus.size() < allowed) {
      GTEST_SKIP() << "this process may run on " << cpus.size() << " CPU(s) only";
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < allowed; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    const unsigned threads = decode_ahead_thread_count();
    reader_.decode_ahead({"a"});
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(threads, allowed - 1);
    EXPECT_EQ(reader_.decoding_ahead() != nullptr, allowed > 1);
  }
}

#ifdef ZEKTOOL_PROGRAM
// An archive that zektool packed from real programs: each one comes out whole.
TEST_F(DecodeAheadTest, ArchiveMadeByZektool) {
  const std::string tree = dir_->file("tree");
  run_or_throw("mkdir -p '" + tree + "/bin'");
  const std::vector<std::string> programs = {"ls", "cp", "mv", "cat", "tar", "gzip", "xz", "sh"};
  std::vector<std::string> names;
  for (const std::string& program : programs) {
    run_or_throw("cp -L \"$(command -v " + program + ")\" '" + tree + "/bin/" + program + "'");
    names.push_back("bin/" + program);
  }
  const std::string archive = dir_->file("programs.zek");
  run_or_throw("'" ZEKTOOL_PROGRAM "' create '" + archive +
               "' --channel release --version 64.0 -C '" + tree + "' bin");
  open(archive);
  reader_.decode_ahead(names, 3);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(extract(reader_, name), (Extraction{0, read_file(tree + "/" + name)}));
  }
}
#endif
