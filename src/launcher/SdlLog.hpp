#pragma once

namespace launcher {

// Sends the base log of the libraries below the launcher into SDL's log, so
// that their lines come out like the launcher's own.
void LogThroughSdl();

} // namespace launcher
