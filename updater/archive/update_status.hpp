// The updater's status codes: every fallible function of the update engine, and the archive
// reader that it calls, returns an UpdateStatus, 0 for success, or an UpdateResult<T> when it
// yields a value (the container, signature and
// .xz layers below keep results of their own, which the reader maps to these). A non-zero code
// travels unchanged up to the update run, which writes it into the status file as
// "failed: %d\n"; the numbers are therefore part of the contract with the program that starts
// the updater and must never change.
#pragma once

#include <optional>
#include <utility>

// [[nodiscard]]: a function that returns an UpdateStatus cannot have its result dropped quietly.
enum [[nodiscard]] UpdateStatus : int {
  kStatusOk = 0,
  kStatusSystemCallFailed = -1,         // remove, rmdir, lstat or chmod failed in a file primitive
  kStatusNoActions = 1,                 // the manifest yielded no actions
  kStatusPatchSourceSize = 2,           // a file to patch does not have the size its patch expects
  kStatusPatchSourceCrc = 4,            // a file to patch does not have the CRC its patch expects
  kStatusParseError = 5,                // manifest, precomplete list or ini file cannot be parsed
  kStatusReadError = 6,                 // a file cannot be opened, examined or read
  kStatusWriteError = 7,                // a file or directory cannot be created, written or renamed
  kStatusReaderNoMemory = 11,           // no memory for the archive reader's buffers
  kStatusPatchNoMemory = 12,            // no memory while applying a patch
  kStatusBufferNoMemory = 13,           // no memory for a file buffer
  kStatusRemovalNoMemory = 14,          // no memory while expanding a recursive removal
  kStatusSignatureInvalid = 19,         // no embedded certificate verifies the archive
  kStatusArchiveNotOpen = 20,           // no archive is open
  kStatusProductInfoMissing = 21,       // the product information block is missing or unreadable
  kStatusChannelNotAccepted = 22,       // the archive's channel is not accepted
  kStatusVersionTooOld = 23,            // the application is newer than the archive
  kStatusDecompressFailed = 39,         // the .xz decoder failed
  kStatusEmptyItem = 40,                // an archive item has no stored bytes
  kStatusCorruptPatch = 41,             // a patch is corrupt or yields the wrong length
  kStatusRemovalWalkFailed = 42,        // the walk of a recursive removal failed
  kStatusNotADirectory = 46,            // a directory to remove is not a directory
  kStatusNotARegularFile = 47,          // a file to remove is not a regular file
  kStatusRenameNotFileOrDir = 48,       // a path to rename is neither a file nor a directory
  kStatusCopyWriteFailed = 61,          // writing a copied file failed
  kStatusDestinationNotRemovable = 62,  // an existing rename destination cannot be removed
  kStatusPatchedFileNotCreated = 63,    // the patched file cannot be created
  kStatusPatchWriteFailed = 64,         // writing a patched file failed
  kStatusFileDirNotWritable = 67,       // the directory holding a file to remove is not writable
  kStatusDirNotWritable = 68,           // a directory to remove is not writable
  kStatusExtractWriteFailed = 70,       // writing an extracted item failed
  kStatusInvalidInstallDir = 75,        // the install-dir argument is not a valid path
  kStatusInvalidWorkingDir = 76,        // the apply-to-dir argument is not a valid path
  kStatusInvalidCallbackPath = 77,      // the callback-path argument is not a valid path
  kStatusCallbackOutsideInstall = 78,   // the callback does not lie inside the installation
};

// The one spelling of a status dropped on purpose, with the reason why the failure changes
// nothing that the caller could act on (it was logged where it happened, or a later step
// repeats the work). Searchable, unlike an empty if.
inline void ignore_status(UpdateStatus /*status*/, const char* /*reason*/) {}

// The value that a fallible function yields, or the status (never kStatusOk) that tells why there
// is none. A value or a status converts to it implicitly, so `return value;` and
// `return kStatusReadError;` both read naturally.
template <class T>
class [[nodiscard]] UpdateResult {
 public:
  UpdateResult(T value) : value_(std::move(value)) {}
  UpdateResult(UpdateStatus status) : status_(status) {}

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  UpdateStatus status() const { return status_; }

  // Only when has_value().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return *std::move(value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  UpdateStatus status_ = kStatusOk;
};
