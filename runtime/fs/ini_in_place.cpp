// Opening a configuration file for update first brings it in line with the player's settings. Until the
// INI patcher is built, files are opened as they are: nothing is rewritten.
#include "zr4rt/fs.hpp"

namespace zr4rt::fs {

bool patch_ini_in_place(const std::string&) { return false; }

}  // namespace zr4rt::fs
