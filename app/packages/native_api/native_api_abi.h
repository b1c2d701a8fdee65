#pragma once

// The C interface of the app's native library, libnative_api.so. The bindings and the library both
// compile this header; its content hash is compiled into both sides, so that a library built from
// another version of this file is refused.
//
// One entry serves every function. Arguments come in one buffer, in order: an unsigned 32-bit
// integer or an enumeration index as 4 little-endian bytes; a text (UTF-8) or a byte list as its
// 32-bit little-endian length and its bytes; a list as its 32-bit length and its items.
//
// Every answer goes to the caller's reply function, from any thread of the library (or from within
// the call itself). A plain function answers once, with ZV_NATIVE_RESULT (the result in the same
// encoding; empty for none) or ZV_NATIVE_ERROR (a UTF-8 text). A stream answers with any number of
// ZV_NATIVE_ITEM and ZV_NATIVE_ITEM_ERROR replies and ends with one ZV_NATIVE_END; a stream refused
// at its start answers ZV_NATIVE_ERROR alone. After its last answer the context is not used again.
// The data pointer is valid only during the reply.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZV_NATIVE_EVALUATE_SCRIPT = 1,     // script text, configuration JSON text -> text
    ZV_NATIVE_HOT_KEY_EVENTS = 2,      // -> stream of unsigned 32-bit hot key ids
    ZV_NATIVE_INIT_APP = 3,            // -> none
    ZV_NATIVE_RESTART_IPC_SERVER = 4,  // pipe path text -> stream of byte lists (typed frames)
    ZV_NATIVE_SEND_IPC_MESSAGE = 5,    // byte list -> none
    ZV_NATIVE_SET_HOT_KEYS = 6,        // list of (id, key code, list of modifier) -> list of (id, text)
    ZV_NATIVE_STOP_IPC_SERVER = 7,     // -> none
};

// Modifier indices of ZV_NATIVE_SET_HOT_KEYS.
enum {
    ZV_NATIVE_ALT = 0,
    ZV_NATIVE_CAPS_LOCK,
    ZV_NATIVE_CONTROL,
    ZV_NATIVE_FN,
    ZV_NATIVE_META,
    ZV_NATIVE_SHIFT
};

// Typed frames of the pipe stream: the first byte of each item's bytes.
enum {
    ZV_NATIVE_FRAME_READY = 0,
    ZV_NATIVE_FRAME_CONNECTED = 1,  // then the client's process id, 4 bytes little-endian
    ZV_NATIVE_FRAME_DISCONNECTED = 2,
    ZV_NATIVE_FRAME_DATA = 3,   // then one UTF-8 JSON message
    ZV_NATIVE_FRAME_ERROR = 4,  // then a UTF-8 text
};

enum {
    ZV_NATIVE_RESULT = 0,
    ZV_NATIVE_ERROR = 1,
    ZV_NATIVE_ITEM = 2,
    ZV_NATIVE_ITEM_ERROR = 3,
    ZV_NATIVE_END = 4,
};

typedef void (*zv_native_reply_fn)(void* context, int32_t kind, const uint8_t* data, uint32_t length);

// The content hash this library was built with.
int32_t zv_native_content_hash(void);

void zv_native_call(uint32_t function, const uint8_t* arguments, uint32_t length, zv_native_reply_fn reply,
                    void* context);

#ifdef __cplusplus
}
#endif
