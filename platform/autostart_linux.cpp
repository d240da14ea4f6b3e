#include "platform/autostart.h"
