#include "platform/crashdump.h"
