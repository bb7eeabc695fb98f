#pragma once

// What the process does about itself before anything else: it is closed to
// other processes of the same user (no core file on a crash, no look into its
// memory, which holds the token), and everything it creates, files and folders
// alike, is private to the user. The recovery helper, the same program, does the
// same.

namespace tessil {

// False when the system refused; the program must not go on then.
bool harden_process();

}  // namespace tessil
