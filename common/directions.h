// The next step for a disc argument that is not an image we read: the files
// players pick by mistake from the sets and archives they hold (an archive of
// another kind than those read as images, a single track, an image of another kind, a folder). One sentence, or "" when
// there is nothing more to say. The setup and the installer give the same.
#pragma once
#include <string>

std::string disc_directions(const std::string& path);
