// Version comparison for archive acceptance (UpdateArchiveReader::check_acceptance).
//
// A version is a sequence of pieces separated by "."; each piece is a leading number, optional
// letters, a trailing number and a rest ("1", "0b2", "3pre1", "*"). A missing piece equals a
// zero piece; "*" is the largest number; a trailing "+" reads as the next number with the
// letters "pre"; a piece with letters is older than the same piece without.
#pragma once

// -1 when version `a` is older than `b`, 0 when equal, 1 when newer (also when no working copy
// can be made, a missing version included).
int version_compare(const char* a, const char* b);
