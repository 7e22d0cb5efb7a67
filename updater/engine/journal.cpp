#include "engine/journal.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/zek_format.hpp"
#include "engine/file_names.hpp"
#include "engine/run_log.hpp"

namespace {

constexpr char kHeaderPrefix[] = "qel-journal 1 ";
constexpr char kCommitRecord[] = "C";

// The head of an archive that holds every signature it can carry.
constexpr std::size_t kSignedHeadSize =
    kZekHeaderSize + kZekMaxSignatures * (kZekSignatureEntryHeaderSize + kZekMaxSignatureLength);

// FNV-1a, 64 bits: the signatures in the head already tell signed archives apart; the digest
// only has to keep the record short.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

void append_record(std::string* text, std::string_view record) {
  text->append(record);
  text->push_back('\0');
}

std::string encode(const JournalContents& contents) {
  std::string text;
  append_record(&text, kHeaderPrefix + contents.archive_identity);
  for (const JournalRecord& record : contents.records) {
    std::string line(1, static_cast<char>(record.kind));
    if (record.kind == JournalRecord::Kind::kBackup) {
      line += ' ' + std::to_string(record.original.device) + ' ' +
              std::to_string(record.original.inode);
    }
    line += ' ' + record.rel;
    append_record(&text, line);
  }
  if (contents.committed) append_record(&text, kCommitRecord);
  return text;
}

// One record of the body; false when it is not one that encode() writes.
bool decode_record(std::string_view line, JournalRecord* record) {
  constexpr std::string_view kKinds = "BFDR";
  if (line.size() < 3 || kKinds.find(line[0]) == std::string_view::npos || line[1] != ' ') {
    return false;
  }
  record->kind = static_cast<JournalRecord::Kind>(line[0]);
  std::string rest(line.substr(2));
  if (record->kind == JournalRecord::Kind::kBackup) {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int consumed = 0;
    if (std::sscanf(rest.c_str(), "%llu %llu %n", &device, &inode, &consumed) != 2 ||
        consumed == 0) {
      return false;
    }
    record->original = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    rest.erase(0, static_cast<std::size_t>(consumed));
  }
  record->rel = std::move(rest);
  return !record->rel.empty();
}

bool decode(const char* text, std::size_t size, JournalContents* contents) {
  std::vector<std::string_view> lines;
  std::string_view all(text, size);
  while (!all.empty()) {
    const std::size_t end = all.find('\0');
    if (end == std::string_view::npos) return false;  // written whole or not at all
    lines.push_back(all.substr(0, end));
    all.remove_prefix(end + 1);
  }
  if (lines.empty() || !lines.front().starts_with(kHeaderPrefix)) return false;
  contents->archive_identity = std::string(lines.front().substr(std::strlen(kHeaderPrefix)));
  std::size_t body_end = lines.size();
  contents->committed = lines.size() > 1 && lines.back() == kCommitRecord;
  if (contents->committed) --body_end;
  for (std::size_t i = 1; i < body_end; ++i) {
    JournalRecord record{};
    if (!decode_record(lines[i], &record)) return false;
    contents->records.push_back(std::move(record));
  }
  return true;
}

// The backup of `file` when it is the file that the run moved aside.
std::optional<FsPath> own_backup(const char* operation, const std::string& file,
                                 const FileIdentity& original) {
  std::optional<FsPath> backup = backup_path(operation, file.c_str());
  if (!backup || identity_of(backup->c_str()) != original) return std::nullopt;
  return backup;
}

}  // namespace

std::string archive_identity(const char* archive_path) {
  off_t size = 0;
  std::optional<std::string> head = read_file_head(archive_path, kSignedHeadSize, &size);
  if (!head) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%lld-%016" PRIx64, static_cast<long long>(size), fnv1a(*head));
  return text;
}

Journal::Journal(std::string install_dir)
    : install_dir_(std::move(install_dir)),
      path_(install_dir_ + "/" + file_names::kJournal) {}

UpdateStatus Journal::read(std::optional<JournalContents>* contents) const {
  contents->reset();
  if (!entry_exists(path_.c_str())) return kStatusOk;
  WholeFile whole = read_whole_file(path_.c_str());
  JournalContents found;
  if (whole.failure != ReadFailure::kNone || !decode(whole.text.get(), whole.size, &found)) {
    log_line("journal: the journal of an interrupted update cannot be read: %s", path_.c_str());
    return kStatusReadError;
  }
  *contents = std::move(found);
  return kStatusOk;
}

UpdateStatus Journal::write(const JournalContents& contents) const {
  if (replace_file_durably(path_.c_str(), encode(contents)) == kStatusOk) return kStatusOk;
  log_line("journal: failed to write the journal: %s, err: %d", path_.c_str(), errno);
  return kStatusWriteError;
}

UpdateStatus Journal::undo(const JournalContents& contents) const {
  UpdateStatus result = kStatusOk;
  for (auto it = contents.records.rbegin(); it != contents.records.rend(); ++it) {
    std::optional<FsPath> file = FsPath::join("journal", install_dir_, it->rel);
    if (!file) continue;
    switch (it->kind) {
      case JournalRecord::Kind::kBackup:
        if (std::optional<FsPath> backup = own_backup("journal", file->str(), it->original)) {
          if (!move_path(backup->c_str(), file->c_str())) {
            log_line("journal: failed to move back the backup of %s, err: %d", file->c_str(), errno);
            result = kStatusWriteError;
          }
        }
        break;
      case JournalRecord::Kind::kNewFile:
        if (entry_exists(file->c_str())) remove_file(file->c_str());
        break;
      case JournalRecord::Kind::kNewDirectory:
        remove_directory(file->c_str());  // only when the run left it empty
        break;
      case JournalRecord::Kind::kDirectoryRemoval:
        break;  // folders are removed only after the execute pass completed
    }
  }
  return result;
}

UpdateStatus Journal::complete(const JournalContents& contents) const {
  UpdateStatus result = kStatusOk;
  for (const JournalRecord& record : contents.records) {
    std::optional<FsPath> file = FsPath::join("journal", install_dir_, record.rel);
    if (!file) continue;
    if (record.kind == JournalRecord::Kind::kBackup) {
      std::optional<FsPath> backup = own_backup("journal", file->str(), record.original);
      if (backup && !remove_file(backup->c_str())) {
        log_line("journal: failed to delete the backup of %s, err: %d", file->c_str(), errno);
        result = kStatusWriteError;
      }
    } else if (record.kind == JournalRecord::Kind::kDirectoryRemoval) {
      remove_directory(file->c_str());  // only when empty, as the finish pass does
    }
  }
  return result;
}

UpdateStatus Journal::remove() const {
  UpdateStatus result = sync_filesystem(install_dir_.c_str());
  if (result != kStatusOk) return result;
  if (!remove_file(path_.c_str())) {
    log_line("journal: failed to delete the journal: %s, err: %d", path_.c_str(), errno);
    return kStatusWriteError;
  }
  return sync_directory(install_dir_.c_str());
}
