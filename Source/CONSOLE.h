// Console helpers shared by the send tools (the send client, the error-message tool and the
// extraction tool print their usage texts with them).
#pragma once
#include <cstdio>

// Writes one '/' and flushes.
void PrintSlash(FILE* stream);
// Writes n blanks and flushes; returns n, 0 when n is 0 or less.
int PrintBlanks(FILE* stream, int n);
// Ends the program with the C runtime's errno as exit code.
[[noreturn]] void ExitWithErrno(void);
