// No folder of the native build is guarded the way Controlled folder access
// guards Documents, Desktop and Pictures on Windows.
#include "directions.h"

std::vector<std::string> protected_folders() { return {}; }
