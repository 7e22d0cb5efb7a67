/*
 * Turns an update journal into text records that each end in a NUL, reads them back, judges a
 * journal found on the disk against the tree, and settles a plan by undoing or completing it.
 * read() decodes the file, and assess() then checks every path and works out a JournalTrust from
 * the directory identity and any of the run's own backups. It hands off to assess_committed or
 * assess_uncommitted to pick a verdict. undo() and complete() run settle_file over the records and
 * then settle_folders. record_outcome() appends W and X records before the committed journal is
 * written, and remove() deletes the journal and flushes its directory.
 */
#include "engine/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/manifest_format.hpp"
#include "engine/file_names.hpp"
#include "engine/run_log.hpp"

namespace {

constexpr char kHeaderPrefix[] = "qel-journal 2 ";
constexpr char kCommitRecord[] = "C";

using Kind = JournalRecord::Kind;

// Only B and W records carry the four identity numbers between the kind letter and the path.
bool has_identity(Kind kind) { return kind == Kind::kBackup || kind == Kind::kWritten; }

// The NUL ends each record because paths may hold any byte but NUL, including line breaks and
// blanks.
void append_record(std::string* text, std::string_view record) {
  text->append(record);
  text->push_back('\0');
}

std::string encode(const JournalContents& contents) {
  std::string text;
  append_record(&text, kHeaderPrefix + contents.archive_identity + ' ' +
                           std::to_string(contents.installation.inode) + ' ' +
                           std::to_string(contents.installation.born_ns));
  for (const JournalRecord& record : contents.records) {
    // The kind enum's underlying char is the record's letter, so it is written as it stands.
    std::string line(1, static_cast<char>(record.kind));
    if (has_identity(record.kind)) {
      const FileIdentity& identity = record.identity;
      line += ' ' + std::to_string(identity.inode) + ' ' + std::to_string(identity.size) + ' ' +
              std::to_string(identity.modified_ns) + ' ' + std::to_string(identity.mode);
    }
    line += ' ' + record.rel;
    append_record(&text, line);
  }
  // The commit mark goes last, and decode() recognises it only in that position.
  if (contents.committed) append_record(&text, kCommitRecord);
  return text;
}

// The header's fields after its prefix: "<archive> <inode> <birth>".
bool decode_header(std::string_view fields, JournalContents* contents) {
  // Both spaces are searched from the end, so an archive identity with spaces survives: "a b 12
  // 34" gives archive "a b", inode 12, birth 34.
  const std::string text(fields);
  const std::size_t born_at = text.rfind(' ');
  const std::size_t inode_at = born_at == std::string::npos ? born_at : text.rfind(' ', born_at - 1);
  if (inode_at == std::string::npos) return false;
  unsigned long long inode = 0;
  long long born_ns = 0;
  int consumed = 0;
  // %n counts the characters read, and requiring them to reach the end rejects trailing text such
  // as "12 34 x".
  if (std::sscanf(text.c_str() + inode_at, " %llu %lld%n", &inode, &born_ns, &consumed) != 2 ||
      inode_at + static_cast<std::size_t>(consumed) != text.size()) {
    return false;
  }
  contents->archive_identity = text.substr(0, inode_at);
  contents->installation = {static_cast<ino_t>(inode), born_ns};
  return true;
}

// One record of the body; false when it is not one that encode() writes.
bool decode_record(std::string_view line, JournalRecord* record) {
  // These are the Kind letters; "C" is absent, so a commit mark anywhere but last fails the whole
  // decode.
  constexpr std::string_view kKinds = "BFDRTWX";
  // Three characters at least means the letter, its blank and one path byte.
  if (line.size() < 3 || kKinds.find(line[0]) == std::string_view::npos || line[1] != ' ') {
    return false;
  }
  record->kind = static_cast<Kind>(line[0]);
  std::string rest(line.substr(2));
  if (has_identity(record->kind)) {
    unsigned long long inode = 0;
    long long size = 0;
    long long modified_ns = 0;
    unsigned int mode = 0;
    int consumed = 0;
    if (std::sscanf(rest.c_str(), "%llu %lld %lld %u %n", &inode, &size, &modified_ns, &mode,
                    &consumed) != 4 ||
        consumed == 0) {
      return false;
    }
    record->identity = {static_cast<ino_t>(inode), static_cast<off_t>(size), modified_ns,
                        static_cast<mode_t>(mode)};
    rest.erase(0, static_cast<std::size_t>(consumed));
  }
  record->rel = std::move(rest);
  // A record with no path is rejected, since every kind names one.
  return !record->rel.empty();
}

bool decode(const char* text, std::size_t size, JournalContents* contents) {
  std::vector<std::string_view> lines;
  std::string_view all(text, size);
  while (!all.empty()) {
    const std::size_t end = all.find('\0');
    // A last record without its NUL fails the whole journal instead of dropping a partial record.
    if (end == std::string_view::npos) return false;  // written whole or not at all
    lines.push_back(all.substr(0, end));
    all.remove_prefix(end + 1);
  }
  if (lines.empty() || !lines.front().starts_with(kHeaderPrefix) ||
      !decode_header(lines.front().substr(std::strlen(kHeaderPrefix)), contents)) {
    return false;
  }
  std::size_t body_end = lines.size();
  // The header alone is never treated as committed; only a final "C" after it counts.
  contents->committed = lines.size() > 1 && lines.back() == kCommitRecord;
  if (contents->committed) --body_end;
  for (std::size_t i = 1; i < body_end; ++i) {
    JournalRecord record{};
    if (!decode_record(lines[i], &record)) return false;
    contents->records.push_back(std::move(record));
  }
  return true;
}

// Whether `found` is the file that was recorded: a copy or a remount keeps all but the inode,
// which is compared only in the directory where the journal was written.
bool same_file(const FileIdentity& recorded, const UpdateResult<FileIdentity>& found,
               JournalTrust trust) {
  // A failed identity lookup never matches, and the inode is compared only when
  // trust.same_directory is set.
  return found && found->size == recorded.size && found->modified_ns == recorded.modified_ns &&
         found->mode == recorded.mode && (!trust.same_directory || found->inode == recorded.inode);
}

// Whether the path of a record may be acted on at all: a relative path that a manifest could
// carry, staying inside the installation as the file system resolves it; the temporary folder
// only under its own name.
bool is_contained(const std::string& install_dir, const JournalRecord& record) {
  // A T record is accepted only for the temporary folder's own name, so it cannot name another
  // folder for clean_up_tree.
  if (record.kind == Kind::kTemporaryDirectory && record.rel != file_names::kUpdatingDir) {
    return false;
  }
  return manifest_format::check_path(record.rel) == manifest_format::PathFault::kNone &&
         stays_beneath("journal", install_dir.c_str(), record.rel, false);
}

}  // namespace

// install_dir_ is declared before path_, so it is already set from the moved argument when path_
// is built from it.
Journal::Journal(std::string install_dir)
    : install_dir_(std::move(install_dir)), path_(file_names::journal_in(install_dir_)) {}

UpdateStatus Journal::read(std::optional<JournalContents>* contents) const {
  // The result is cleared first, so a missing or unreadable journal never leaves old contents
  // behind.
  contents->reset();
  if (!entry_exists(path_.c_str())) return kStatusOk;
  const UpdateResult<WholeFile> whole = read_whole_file(path_.c_str());
  JournalContents found;
  // A failed read and text that does not decode both give status 6, with the path logged.
  if (!whole || !decode(whole->text.get(), whole->size, &found)) {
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

std::string Journal::full_path(const std::string& rel) const {
  return file_names::entry_of(install_dir_, rel);
}

std::optional<std::string> Journal::own_backup(const JournalRecord& record,
                                               JournalTrust trust) const {
  std::optional<FsPath> backup = backup_path("journal", full_path(record.rel).c_str());
  // Trust decides only whether the inode takes part in the comparison.
  if (!backup || !same_file(record.identity, identity_of(backup->c_str()), trust)) {
    return std::nullopt;
  }
  return backup->str();
}

JournalAssessment Journal::assess(const JournalContents& contents) const {
  JournalAssessment assessment;
  for (const JournalRecord& record : contents.records) {
    // Each path is checked before anything else, and one bad path refuses the whole journal with 5
    // while the verdict keeps its kRefuse default.
    if (!is_contained(install_dir_, record)) {
      log_line("journal: the journal names a path that it may not change: %s", record.rel.c_str());
      assessment.refusal = kStatusParseError;
      return assessment;
    }
  }
  JournalTrust& trust = assessment.trust;
  const UpdateResult<DirectoryIdentity> here = directory_identity(install_dir_.c_str());
  trust.same_directory =
      contents.installation.inode != 0 && here && here.value() == contents.installation;
  trust.proven = trust.same_directory;
  for (const JournalRecord& record : contents.records) {
    // One B record whose backup matches its recorded identity is enough to prove the journal for
    // created files and folders.
    if (record.kind == Kind::kBackup && own_backup(record, trust)) trust.proven = true;
  }
  return contents.committed ? assess_committed(contents, assessment)
                            : assess_uncommitted(contents, assessment);
}

JournalAssessment Journal::assess_committed(const JournalContents& contents,
                                            JournalAssessment assessment) const {
  for (const JournalRecord& record : contents.records) {
    const std::string file = full_path(record.rel);
    // W records must still match their identity and X paths must be absent; other kinds are not
    // checked here.
    const bool as_recorded =
        record.kind == Kind::kWritten ? same_file(record.identity, identity_of(file.c_str()),
                                                  assessment.trust)
        : record.kind == Kind::kAbsent ? !entry_exists(file.c_str())
                                       : true;
    if (!as_recorded) {
      log_line("journal: the installation is not as the interrupted update left it: %s",
               record.rel.c_str());
      assessment.verdict = JournalAssessment::Verdict::kIgnore;
      return assessment;
    }
  }
  assessment.verdict = JournalAssessment::Verdict::kComplete;
  return assessment;
}

JournalAssessment Journal::assess_uncommitted(const JournalContents& contents,
                                              JournalAssessment assessment) const {
  for (const JournalRecord& record : contents.records) {
    const std::string file = full_path(record.rel);
    bool proven = true;
    if (record.kind == Kind::kBackup) {
      // The file is gone only once the run moved it aside: its backup must then be the run's.
      std::optional<FsPath> backup = backup_path("journal", file.c_str());
      // The check fails only when the file is gone and a backup exists that is not the run's. If
      // the file is still there, or no backup exists, nothing would be moved back.
      proven = entry_exists(file.c_str()) || !backup || !entry_exists(backup->c_str()) ||
               own_backup(record, assessment.trust);
    } else if (record.kind == Kind::kNewFile || record.kind == Kind::kNewDirectory) {
      // A created path that holds nothing needs no proof; one that holds something may be removed
      // only under proven trust.
      proven = assessment.trust.proven || !entry_exists(file.c_str());
    }
    if (!proven) {
      log_line("journal: cannot prove that the interrupted update made what is at %s",
               record.rel.c_str());
      assessment.refusal = kStatusReadError;
      return assessment;
    }
  }
  assessment.verdict = JournalAssessment::Verdict::kUndo;
  return assessment;
}

UpdateStatus Journal::settle_file(const JournalRecord& record, Settlement settlement,
                                  JournalTrust trust) const {
  const std::string file = full_path(record.rel);
  if (record.kind == Kind::kBackup) {
    std::optional<std::string> backup = own_backup(record, trust);
    // A backup that is not the run's is left alone and counts as settled, so it is never renamed
    // over a file.
    if (!backup) return kStatusOk;
    if (settlement == Settlement::kUndo) {
      if (move_path(backup->c_str(), file.c_str()) == kStatusOk) return kStatusOk;
      log_line("journal: failed to move back the backup of %s, err: %d", file.c_str(), errno);
    } else {
      if (remove_file(backup->c_str()) == kStatusOk) return kStatusOk;
      log_line("journal: failed to delete the backup of %s, err: %d", file.c_str(), errno);
    }
    return kStatusWriteError;
  }
  // A created file is removed only when undoing under proven trust and when it exists; a missing
  // one counts as settled.
  if (record.kind == Kind::kNewFile && settlement == Settlement::kUndo && trust.proven &&
      entry_exists(file.c_str()) && remove_file(file.c_str()) != kStatusOk) {
    log_line("journal: failed to remove %s, err: %d", file.c_str(), errno);
    return kStatusWriteError;
  }
  return kStatusOk;
}

UpdateStatus Journal::remove_emptied_folder(const JournalRecord& record) const {
  const std::string folder = full_path(record.rel);
  const UpdateStatus removed = remove_directory(folder.c_str());
  if (removed == kStatusOk) return kStatusOk;
  // errno is saved because entry_exists may change it, and restored so the caller sees the
  // removal's error.
  const int error = errno;
  // A folder that is already gone counts as removed, which keeps a repeated recovery at 0.
  if (!entry_exists(folder.c_str())) return kStatusOk;
  errno = error;
  return removed;
}

void Journal::settle_folders(const std::vector<JournalRecord>& records, Settlement settlement,
                             JournalTrust trust) const {
  const bool undo = settlement == Settlement::kUndo;
  std::vector<const JournalRecord*> folders_to_remove;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Undoing walks the records backwards, so a folder created after its parent is removed first.
    const JournalRecord& record = undo ? records[records.size() - 1 - i] : records[i];
    if (record.kind == Kind::kNewDirectory && undo && trust.proven) {
      // This is a plain directory removal, so a folder that still holds anything stays and its
      // failure is ignored.
      ignore_status(remove_directory(full_path(record.rel).c_str()),
                    "only a folder that the run left empty goes");
    } else if (record.kind == Kind::kDirectoryRemoval && !undo) {
      folders_to_remove.push_back(&record);
    } else if (record.kind == Kind::kTemporaryDirectory && trust.proven) {
      // The temporary folder is cleaned in both settlements, but only under proven trust.
      clean_up_tree(full_path(record.rel).c_str());
    }
  }
  // Deepest first, whatever the order of the lines: a folder's path is longer than its parent's.
  std::stable_sort(
      folders_to_remove.begin(), folders_to_remove.end(),
      [](const JournalRecord* a, const JournalRecord* b) { return a->rel.size() > b->rel.size(); });
  // After sorting, "a/b" (3 characters) is tried before "a" (1), so a parent emptied by its
  // child's removal can go too.
  for (const JournalRecord* record : folders_to_remove) {
    ignore_status(remove_emptied_folder(*record), "a folder that is not empty stays");
  }
}

UpdateStatus Journal::undo(const JournalContents& contents, JournalTrust trust) const {
  UpdateStatus result = kStatusOk;
  // A failure does not stop the loop: every record is tried and the result becomes 7 if any one
  // failed.
  for (auto it = contents.records.rbegin(); it != contents.records.rend(); ++it) {
    if (settle_file(*it, Settlement::kUndo, trust) != kStatusOk) result = kStatusWriteError;
  }
  // Folders come after files, because backups moved back or files removed may be what empties
  // them.
  settle_folders(contents.records, Settlement::kUndo, trust);
  return result;
}

UpdateStatus Journal::complete(const JournalContents& contents, JournalTrust trust) const {
  UpdateStatus result = kStatusOk;
  for (const JournalRecord& record : contents.records) {
    // Completion deletes backups in the order of the records, since no file is moved back.
    if (settle_file(record, Settlement::kComplete, trust) != kStatusOk) result = kStatusWriteError;
  }
  settle_folders(contents.records, Settlement::kComplete, trust);
  return result;
}

void Journal::record_outcome(JournalContents* contents) const {
  std::vector<JournalRecord> outcome;
  for (const JournalRecord& record : contents->records) {
    // Only the files of B and F records get an outcome record.
    if (record.kind != Kind::kBackup && record.kind != Kind::kNewFile) continue;
    if (const UpdateResult<FileIdentity> left = identity_of(full_path(record.rel).c_str())) {
      // A path whose identity can be read becomes a W record; any failure to read it gives an X
      // record.
      outcome.push_back({Kind::kWritten, record.rel, left.value()});
    } else {
      outcome.push_back({Kind::kAbsent, record.rel, {}});
    }
  }
  // The outcome is gathered separately and appended after the loop, so the vector being iterated
  // is not grown during the walk.
  contents->records.insert(contents->records.end(), outcome.begin(), outcome.end());
}

UpdateStatus Journal::remove() const {
  // ENOENT is tolerated so that removing an already removed journal still succeeds.
  if (remove_file(path_.c_str()) != kStatusOk && errno != ENOENT) {
    log_line("journal: failed to delete the journal: %s, err: %d", path_.c_str(), errno);
    return kStatusWriteError;
  }
  // The directory is flushed so the journal's removal itself reaches the disk.
  return sync_directory(install_dir_.c_str());
}
