// The current user's home folder as the password database records it.
#pragma once

#include <string>

namespace sv::mac {

// The home folder of the current user id's password-database entry when that entry
// exists and the folder is absolute; "" otherwise. Safe to call from several threads.
std::string passwordHome();

}  // namespace sv::mac
