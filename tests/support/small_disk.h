// A small file system for the tests of a full disk. Natively it is a tmpfs
// mounted on a scratch folder for the test (only where the test may mount:
// as root). Under Wine it is the drive that tests/support/with-small-disk.sh
// mounts and maps to a drive letter of the prefix, named by the environment
// variable GRIM_TEST_SMALL_DISK; each test empties it again. Where there is
// none, `why` says so and the test skips with it.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fs.h"
#include "grimtest.h"

namespace grimtest {

class small_disk {
public:
    explicit small_disk(const std::string& tag) {
#ifdef _WIN32
        (void)tag;
        auto drive = env_nonempty("GRIM_TEST_SMALL_DISK");
        if (!drive) {
            why = "no small drive (it is mapped by the test run under with-small-disk.sh)";
            return;
        }
        root = path_join(*drive, "t" + std::to_string(current_pid()));
        rm_rf(root);
        if (mkdir_p(root) != 0) {
            why = "cannot make a folder on " + *drive;
            root.clear();
        }
#else
        const std::string dir = scratch_dir(tag);
        const std::string cmd = "mount -t tmpfs -o size=4m grimtest-small '" + dir + "' 2>/dev/null";
        if (system(cmd.c_str()) != 0) {
            why = "cannot mount a small tmpfs here (needs root)";
            return;
        }
        mounted_ = dir;
        root = dir;
#endif
    }
    ~small_disk() {
#ifdef _WIN32
        if (!root.empty()) rm_rf(root);
#else
        if (!mounted_.empty()) {
            const std::string cmd = "umount -l '" + mounted_ + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "cannot unmount %s\n", mounted_.c_str());
        }
#endif
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;

    // Fills the drive with a file of zeros until at most `leave` bytes are
    // free (the file system counts in pages, so about that many).
    bool fill(int64_t leave) {
        const std::string filler = path_join(root, "filler");
        FILE* f = ufopen(filler, "ab");
        if (!f) return false;
        std::vector<char> zeros(4096);
        int64_t free_now;
        while ((free_now = disk_free_u(root)) > leave) {
            const size_t n = size_t(std::min<int64_t>(free_now - leave, int64_t(zeros.size())));
            if (fwrite(zeros.data(), 1, n, f) != n || fflush(f) != 0) break;
        }
        fclose(f);
        free_now = disk_free_u(root);
        return free_now >= 0 && free_now <= leave;
    }
    // Makes room again.
    void empty_filler() { delete_u(path_join(root, "filler")); }

    std::string root;  // empty when there is no small drive
    std::string why;

private:
#ifndef _WIN32
    std::string mounted_;
#endif
};

}  // namespace grimtest
