/*
 * zr4rt/reader.h: the runtime's C interface to the disc readers (disc image or extracted folder) and
 * the XBE parser. Handles are opaque and owned by the caller; results are numbers or null pointers;
 * failures are negated POSIX error numbers; error texts are copied into a caller buffer; disc paths
 * are resolved without regard to ASCII case.
 */
#ifndef ZR4RT_READER_H
#define ZR4RT_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Zr4Disc Zr4Disc;
typedef struct Zr4Xbe Zr4Xbe;

typedef struct Zr4DiscStat {
  uint64_t size;       /* 0 for a directory */
  uint32_t attributes; /* 0x10 directory, 0x80 file */
  uint8_t is_dir;
  uint8_t padding[3];
} Zr4DiscStat;

typedef struct Zr4XbeInfo {
  uint32_t base;
  uint32_t entry;
  uint32_t thunk;
  uint32_t tls;
  uint32_t stack_commit;
  uint32_t image;
  uint32_t title_id;
  uint32_t sections;
  uint32_t imports;
} Zr4XbeInfo;

typedef struct Zr4XbeTls {
  uint32_t data_start;
  uint32_t data_end;
  uint32_t index_address;
  uint32_t callback_address;
  uint32_t zero_fill;
} Zr4XbeTls;

typedef struct Zr4XbeSection {
  char name[16];           /* at most 15 bytes of the name, zero-filled */
  uint32_t virtual_address;
  uint32_t virtual_size;
  const uint8_t *data;     /* inside the built image; null when length is 0 */
  uint32_t length;         /* min(raw size, virtual size) */
  uint32_t padding;
} Zr4XbeSection;

/* One entry of a directory listing; a non-zero result ends the listing and is returned. */
typedef int (*Zr4DirCallback)(void *ctx, const char *name, const Zr4DiscStat *stat);

Zr4Disc *zr4_disc_open(const char *path, char *err, size_t errlen);
void zr4_disc_close(Zr4Disc *disc);
int zr4_disc_stat(const Zr4Disc *disc, const char *path, Zr4DiscStat *out);
int zr4_disc_read_dir(const Zr4Disc *disc, const char *path, Zr4DirCallback callback, void *ctx);
int64_t zr4_disc_read(const Zr4Disc *disc, const char *path, uint64_t offset, void *buf, uint64_t len);

Zr4Xbe *zr4_xbe_open(const Zr4Disc *disc, char *err, size_t errlen);
void zr4_xbe_free(Zr4Xbe *xbe);
void zr4_xbe_info(const Zr4Xbe *xbe, Zr4XbeInfo *out);
const uint8_t *zr4_xbe_image(const Zr4Xbe *xbe, uint32_t *len);
uint32_t zr4_xbe_kernel_ordinal(const Zr4Xbe *xbe, uint32_t index);
int zr4_xbe_tls(const Zr4Xbe *xbe, Zr4XbeTls *out);
int zr4_xbe_section(const Zr4Xbe *xbe, uint32_t index, Zr4XbeSection *out);

#ifdef __cplusplus
}
static_assert(sizeof(Zr4DiscStat) == 16 && offsetof(Zr4DiscStat, is_dir) == 12, "Zr4DiscStat layout");
static_assert(sizeof(Zr4XbeInfo) == 36, "Zr4XbeInfo layout");
static_assert(sizeof(Zr4XbeTls) == 20, "Zr4XbeTls layout");
static_assert(sizeof(Zr4XbeSection) == 40 && offsetof(Zr4XbeSection, data) == 24 &&
                  offsetof(Zr4XbeSection, length) == 32,
              "Zr4XbeSection layout");
#endif

#endif
