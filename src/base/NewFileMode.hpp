#pragma once

namespace base {

// What a file holds, as far as its mode goes.
enum class FileKind
{
    Data,
    Program,
};

// The process's file mode creation mask (0 on Windows, whose files have no
// mode bits). The mask is process-wide, and the only call that reads it also
// sets it: it is read from /proc/self/status, which leaves it as it is, and
// only where that is missing is it set and put back at once, which a file
// created on another thread in between would see. Read it once, before other
// threads create files.
unsigned ProcessUmask();

// The permission bits a file of that kind gets when it is created under the
// umask `mask`: 0666 less the mask, 0777 less the mask for a program.
unsigned NewFileMode(FileKind kind, unsigned mask);

} // namespace base
