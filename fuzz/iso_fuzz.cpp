// libFuzzer target for the boot header reader and the ISO 9660 listing of
// the high-density area. The input is the directory area of a small
// 2048-byte data track at LBA 45000: byte 0 picks the root extent (LBA
// 45017 + byte % 8), bytes 1..2 its size (little-endian), the rest fills
// the sectors from LBA 45017 on. The boot header and the volume descriptor
// are fixed, so every run reaches the directory walk; a few listed files are
// streamed.
#include "discfs.h"
#include "discimg.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t TRACK_SECTORS = 160;  // directory extents may point past the input into zeros
std::string g_dir;

int drop(void*, const uint8_t*, size_t) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Scratch files in memory where there is such a folder: the runs are I/O bound otherwise.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/iso-fuzz-XXXXXX" : "/tmp/iso-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    g_dir = std::string(tmpl) + "/";
    FILE* f = fopen((g_dir + "disc.gdi").c_str(), "wb");
    if (!f) abort();
    fputs("1\n1 45000 4 2048 hd.iso 0\n", f);
    fclose(f);
    atexit([] {
        unlink((g_dir + "disc.gdi").c_str());
        unlink((g_dir + "hd.iso").c_str());
        rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const size_t body = size - 3;
    std::vector<uint8_t> track(std::max(TRACK_SECTORS, 17 + (body + 2047) / 2048) * 2048, 0);
    memset(track.data(), ' ', 256);
    memcpy(track.data(), "SEGA SEGAKATANA", 15);
    memcpy(track.data() + 0x80, data, std::min<size_t>(size, 128));  // some title bytes to clean
    uint8_t* pvd = track.data() + 16 * 2048;
    pvd[0] = 1;
    memcpy(pvd + 1, "CD001", 5);
    const uint32_t root = 45017 + data[0] % 8;
    const uint32_t root_size = uint32_t(data[1]) | uint32_t(data[2]) << 8;
    uint8_t* r = pvd + 156;
    r[0] = 34;
    for (int i = 0; i < 4; ++i) r[2 + i] = uint8_t(root >> (8 * i)), r[10 + i] = uint8_t(root_size >> (8 * i));
    r[25] = 2;
    r[32] = 1;
    memcpy(track.data() + 17 * 2048, data + 3, body);

    FILE* f = fopen((g_dir + "hd.iso").c_str(), "wb");
    if (!f) abort();
    fwrite(track.data(), 1, track.size(), f);
    fclose(f);

    char err[512];
    discimg* img = discimg_open((g_dir + "disc.gdi").c_str(), err, sizeof err);
    if (!img) abort();  // the sheet is fixed: it always opens
    disc_ip ip;
    if (disc_read_ip(img, &ip, err, sizeof err) != 0) abort();
    for (const char* s : {ip.hardware_id, ip.title})
        for (const char* p = s; *p; ++p)
            if (*p < 0x20 || *p > 0x7E) abort();
    std::vector<disc_file> files;
    if (disc_list_files(img, &files, err, sizeof err) == 0) {
        for (size_t i = 1; i < files.size(); ++i)
            if (cmp_files(files[i - 1], files[i]) > 0) abort();
        for (size_t i = 0; i < files.size() && i < 4; ++i) {
            disc_file small = files[i];
            if (small.size > 8 * 2048) small.size = 8 * 2048;
            disc_stream(img, &small, drop, nullptr);
            if (files[i].path.find('\0') != std::string::npos) abort();
            if (!disc_find(files, files[i].path.c_str())) abort();
        }
    } else if (!files.empty()) {
        abort();
    }
    discimg_close(img);
    return 0;
}
