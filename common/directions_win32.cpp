// The folders that Controlled folder access protects for this user, as the
// shell knows them (moved or redirected ones included).
#include <windows.h>
#include <shlobj.h>

#include "directions.h"
#include "text.h"

std::vector<std::string> protected_folders() {
    std::vector<std::string> out;
    for (const KNOWNFOLDERID* id : {&FOLDERID_Documents, &FOLDERID_Desktop, &FOLDERID_Pictures}) {
        PWSTR path = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(*id, 0, nullptr, &path)) && path) out.push_back(w2u(path));
        CoTaskMemFree(path);
    }
    return out;
}
