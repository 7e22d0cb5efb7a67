// The updater's one tokenizer, used for manifest lines and their arguments and for ini files.
#pragma once

// Splits modifiable text in place. `*cursor` points into the text; when it is null the result
// is null. Leading characters that occur in `delimiters` are skipped; when the text ends there,
// `*cursor` is set to the end of the text and the result is null. Otherwise the token runs up
// to the next delimiter, which is overwritten with NUL, and `*cursor` is set just after it;
// when the text ends first, `*cursor` is set to null. The result is the token's first
// character.
char* next_token(const char* delimiters, char** cursor);
