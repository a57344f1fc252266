// Nemo's calls for the file manager stand-in (file_manager_host.h): NemoHost.
#pragma once

#include <libnemo-extension/nemo-column-provider.h>
#include <libnemo-extension/nemo-extension-types.h>
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-property-page-provider.h>

#include "tests/support/file_manager_host.h"

namespace sv::test {

SV_EXTENSION_API(Nemo, nemo, NEMO);
using NemoHost = HostOf<NemoApi>;

}  // namespace sv::test
