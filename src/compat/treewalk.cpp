// Provides the tree walk behind a subtree change notification.
#include "compat/internal.h"
