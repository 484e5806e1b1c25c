// minizip on the program's own file streams.
#include "zipread.h"

#include "fs.h"

namespace {
// Opens nothing: the opaque pointer is the caller's stream, which minizip then hands to the other
// callbacks.
voidpf ZCALLBACK zip_open(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK zip_read(voidpf, voidpf f, void* buf, uLong n) { return uLong(fread(buf, 1, n, (FILE*)f)); }
// Reports no bytes written, so a write through this handle cannot succeed.
uLong ZCALLBACK zip_write(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK zip_tell(voidpf, voidpf f) { return ZPOS64_T(file_tell((FILE*)f)); }
long ZCALLBACK zip_seek(voidpf, voidpf f, ZPOS64_T off, int origin) {
    int whence = origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END : SEEK_SET;
    return file_seek((FILE*)f, int64_t(off), whence) == 0 ? 0 : -1;
}
int ZCALLBACK zip_close(voidpf, voidpf) { return 0; }  // the stream is closed by its owner
int ZCALLBACK zip_error(voidpf, voidpf f) { return ferror((FILE*)f); }
}  // namespace

unzFile zip_open_stream(const char* name, FILE* f) {
    // The last field is the opaque pointer that zip_open returns; the name passed below does not
    // select the file.
    zlib_filefunc64_def io = {zip_open, zip_read, zip_write, zip_tell, zip_seek, zip_close, zip_error, f};
    return unzOpen2_64(name, &io);
}
