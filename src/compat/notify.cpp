// Provides FindFirstChangeNotificationW, FindNextChangeNotification,
// FindCloseChangeNotification and WaitForMultipleObjects over inotify.
#include "compat/internal.h"
