/* The C shapes that cross between the UI and libmarivolte: tagged values
   (answers and stream items), the lists the UI fills for arguments, the
   two-item answer of a synchronous call and the UI's post function. Plain C,
   so that the generated binding header can carry it verbatim. */
#ifndef VELTRANO_BRIDGE_TYPES_H
#define VELTRANO_BRIDGE_TYPES_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum veltrano_value_kind {
  VELTRANO_NULL = 0,
  VELTRANO_BOOL = 1,
  VELTRANO_I32 = 2,
  VELTRANO_I64 = 3,
  VELTRANO_F64 = 4,
  VELTRANO_TEXT = 5, /* UTF-8 bytes, not NUL-terminated */
  VELTRANO_BYTES = 6,
  VELTRANO_LIST = 7
};

typedef struct veltrano_value {
  int32_t kind; /* enum veltrano_value_kind */
  union {
    bool b;
    int32_t i32;
    int64_t i64;
    double f64;
    struct {
      uint8_t* ptr;
      uintptr_t len;
    } bytes; /* VELTRANO_TEXT and VELTRANO_BYTES */
    struct {
      struct veltrano_value* ptr;
      uintptr_t len;
    } list;
  } u;
} veltrano_value;

/* A synchronous call's answer: (value, true), or (failure text, false).
   Released with veltrano_free_sync_result. */
typedef struct veltrano_sync_result {
  veltrano_value value;
  bool ok;
} veltrano_sync_result;

/* Posts a value to a reply port of the UI; the value is borrowed for the
   call only (the UI copies what it keeps). False: refused. */
typedef bool (*veltrano_post_fn)(int64_t port, const veltrano_value* value);

/* Argument lists, allocated by the core's veltrano_new_* exports, filled by
   the UI and taken over (and freed) by the call they are passed to. */
typedef struct veltrano_uint_8_list {
  uint8_t* ptr;
  int32_t len;
} veltrano_uint_8_list;

typedef struct veltrano_int_32_list {
  int32_t* ptr;
  int32_t len;
} veltrano_int_32_list;

typedef struct veltrano_string_list {
  veltrano_uint_8_list** ptr;
  int32_t len;
} veltrano_string_list;

void veltrano_set_post_function(veltrano_post_fn post);
veltrano_uint_8_list* veltrano_new_uint_8_list(int32_t len);
veltrano_int_32_list* veltrano_new_int_32_list(int32_t len);
veltrano_string_list* veltrano_new_string_list(int32_t len);
void veltrano_free_sync_result(veltrano_sync_result* result);
/* A tagged value the UI received in a sync result is freed with it; this
   frees one that the UI detached from its result. */
void veltrano_free_value(veltrano_value* value);

/* Plain exports of the core. */
bool veltrano_core_main(void);
void free_c_args(char** args, int32_t count);
const uint8_t* session_get_rgba(const char* session_id, uintptr_t display);
/* The byte order of a frame's pixels. */
#define VELTRANO_PIXELS_BGRA 0u /* blue, green, red, alpha: a little-endian 0xAARRGGBB word */
#define VELTRANO_PIXELS_RGBA 1u /* red, green, blue, alpha */
/* Under one lock: the parked frame's bytes, length, width, height, row
   stride and byte order, and a hold that keeps those bytes as they are
   (after session_next_rgba too, and after the session ends) until it is
   given to session_release_rgba_frame once; null (outputs untouched) when
   none is parked. */
void* session_hold_rgba_frame(const char* session_id, uintptr_t display, const uint8_t** data, uintptr_t* len,
                              uint32_t* width, uint32_t* height, uint32_t* stride, uint32_t* order);
/* The part of the peer's picture a held frame is, scaled as the UI asked
   (session_set_shown_part): source width and height, scaled width and
   height, then x, y, width and height of the part in the scaled picture,
   into part[0..7]; false (part untouched) when it is the whole picture at
   its own size. */
bool session_rgba_frame_part(const void* hold, uint32_t* part);
void session_release_rgba_frame(void* hold);
void handle_applicationShouldOpenUntitledFile(void);
/* One UI log line into the core's log (target "veltrano::ui", its level
   filter, a rate gate per repeated text): level 0 trace, 1 debug, 2 info,
   3 warn, 4 error; text is UTF-8 of len bytes. Any thread. */
void veltrano_log_line(int32_t level, const char* text, uintptr_t len);

#ifdef __cplusplus
}
#endif

#endif /* VELTRANO_BRIDGE_TYPES_H */
