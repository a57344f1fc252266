// GNOME Files' calls for the file manager stand-in (file_manager_host.h): NautilusHost.
#pragma once

extern "C" {
#include <nautilus-extension.h>
}

#include "tests/support/file_manager_host.h"

namespace sv::test {

SV_EXTENSION_API(Nautilus, nautilus, NAUTILUS);
using NautilusHost = HostOf<NautilusApi>;

}  // namespace sv::test
