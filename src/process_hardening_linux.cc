#include "process_hardening.h"

#include <sys/prctl.h>
#include <sys/stat.h>

namespace tessil {

bool harden_process() {
  // Not dumpable: a crash writes no core, and ptrace and /proc/<pid>/mem are
  // closed to other processes of the user. Programs started from here (the web
  // view's processes, an installer) begin dumpable again, as every new program does.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  // New folders 0700 and files 0600, the web view's own storage included:
  // its processes inherit the mask.
  ::umask(077);
  return true;
}

}  // namespace tessil
