// The program's version and file time, as the data header and the listings name them.
#pragma once

// "dd.mm.yy hh:mm:ss" of the program file's time (local time); filled at start.
extern char ProgramDate[32];
// The build's version text (project version and commit), at most 15 characters; filled at
// start, empty before.
extern char ProgramVersion[16];

// Fills ProgramDate from the program file's time and ProgramVersion from the build. The file
// is image_path, or the running executable when that cannot be read; when neither can, the
// error output says so and the service clock's current time stands in. 0.
int VersionReadImageInfo(const char* image_path);
