// Provides GetVolumePathNameW: the mount point of the filesystem that holds
// a path.
#include "compat/internal.h"
