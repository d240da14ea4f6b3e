#pragma once

#include <QString>

// The version of this build, "1.0.0"; set in the top CMakeLists.txt.
QString tendwellVersion();
