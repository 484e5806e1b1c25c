// The build step that turns the VMU save icon into work/icon/duskmire.ico.
// It never stops the build: every failure is logged and the game keeps the
// default icon.
#include "setup.h"
#include "vmuicon.h"

void icon_prepare(const char* boot_bin) {
    const std::string dir = path_join(G.work_dir, "icon");
    rm_rf(dir);  // an icon of an earlier build never survives

    std::string reason;
    const std::string ico_path = path_join(dir, "duskmire.ico");
    auto boot = read_all(boot_bin);
    size_t offset = 0;
    char err[512];
    if (!boot) {
        reason = xprintf("cannot read %s", boot_bin);
    } else if (vmuicon_locate(reinterpret_cast<const uint8_t*>(boot->data()), boot->size(), VMUICON_LOAD_ADDRESS,
                              &offset, err, sizeof err) != 0) {
        reason = err;
    } else if (auto ico = vmuicon_make_ico(reinterpret_cast<const uint8_t*>(boot->data()) + offset, 1); !ico) {
        reason = "the .ico could not be made (out of memory?)";
    } else if (mkdir_p(dir) != 0 || write_all(ico_path, ico->data(), ico->size()) != 0) {
        reason = xprintf("cannot write %s", ico_path.c_str());
        rm_rf(dir);
    } else {
        logf_("icon: the VMU save icon at 1ST_READ.BIN+0x%zX, %s (%zu bytes)", offset, ico_path.c_str(), ico->size());
        return;
    }
    logf_("icon: not used (%s); the game gets the default icon", reason.c_str());
}
