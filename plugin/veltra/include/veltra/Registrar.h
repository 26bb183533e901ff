#pragma once

/*
 * The registrar between the program and a plug-in library (libveltra.so): plain C, so the
 * program can dlopen the library and call it without sharing a C++ ABI.
 *
 * Loading. The program dlopens the library, looks up VeltraPluginRegisterWithRegistrar (the
 * library's one exported symbol) and calls it once with a registrar it fills in. The plug-in
 * calls registerChannel for its channel ("smart_card_ssl") and hands over its handler, the
 * handler's data and a release function: from then on the program owns that data and calls
 * release(handlerData) once, when it is done with the channel (before dlclose).
 *
 * Calls. The program calls handler(handlerData, method, arguments, reply). The handler sends
 * exactly one reply through `reply` (success, error or notImplemented) before it returns:
 * every call is synchronous and may block for as long as its card and network work takes
 * (the plug-in bounds its own network waits). Calls on one channel must not overlap; they may
 * come from any thread, one at a time (a worker thread of the program, say).
 *
 * Values. A VeltraValue is a borrowed view: the side that passes it owns every byte of it
 * and keeps it valid only for the call that carries it; the receiving side copies what it
 * keeps. Nothing is allocated by one side and freed by the other. Texts are UTF-8 with an
 * explicit size (they may hold NUL bytes); a map is a list of key and value pairs.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELTRA_REGISTRAR_ABI_VERSION 1u

typedef enum VeltraValueType {
    VELTRA_VALUE_NULL = 0,
    VELTRA_VALUE_BOOL = 1,
    VELTRA_VALUE_INT32 = 2,
    VELTRA_VALUE_INT64 = 3,
    VELTRA_VALUE_DOUBLE = 4,
    VELTRA_VALUE_TEXT = 5,  /* UTF-8: text.data, text.size */
    VELTRA_VALUE_BYTES = 6, /* bytes.data, bytes.size */
    VELTRA_VALUE_LIST = 7,  /* list.items, list.count */
    VELTRA_VALUE_MAP = 8    /* map.entries, map.count */
} VeltraValueType;

typedef struct VeltraValue VeltraValue;
typedef struct VeltraMapEntry VeltraMapEntry;

struct VeltraValue {
    VeltraValueType type;
    union {
        int boolean; /* 0 or 1 */
        int32_t int32;
        int64_t int64;
        double real;
        struct {
            const char* data;
            size_t size;
        } text;
        struct {
            const uint8_t* data;
            size_t size;
        } bytes;
        struct {
            const VeltraValue* items;
            size_t count;
        } list;
        struct {
            const VeltraMapEntry* entries;
            size_t count;
        } map;
    } as;
};

struct VeltraMapEntry {
    VeltraValue key;
    VeltraValue value;
};

typedef struct VeltraReply VeltraReply;

/* Filled in by the program for one call; the plug-in calls exactly one of the three, once. */
struct VeltraReply {
    void* context; /* the program's */
    /* value NULL is the null value */
    void (*success)(VeltraReply* reply, const VeltraValue* value);
    /* code and message are NUL-terminated UTF-8; details NULL is the null value */
    void (*error)(VeltraReply* reply, const char* code, const char* message, const VeltraValue* details);
    void (*notImplemented)(VeltraReply* reply);
};

/* method: NUL-terminated UTF-8. arguments: NULL when the call carries none. */
typedef void (*VeltraMethodHandler)(void* handlerData, const char* method, const VeltraValue* arguments,
                                    VeltraReply* reply);

typedef struct VeltraRegistrar VeltraRegistrar;

struct VeltraRegistrar {
    uint32_t abiVersion; /* VELTRA_REGISTRAR_ABI_VERSION; a plug-in of another version registers nothing */
    void* context;       /* the program's */
    /* Registers `handler` for `channel`; the program owns `handlerData` from then on and
       calls release(handlerData) once when it drops the channel. Returns 0 on success; on a
       failure the program has already called release. */
    int (*registerChannel)(VeltraRegistrar* registrar, const char* channel, VeltraMethodHandler handler,
                           void* handlerData, void (*release)(void* handlerData));
};

/* The plug-in's one export. */
typedef void (*VeltraRegisterFunction)(VeltraRegistrar* registrar);
#define VELTRA_REGISTER_SYMBOL "VeltraPluginRegisterWithRegistrar"

#if defined(__GNUC__)
#define VELTRA_EXPORT __attribute__((visibility("default")))
#else
#define VELTRA_EXPORT
#endif

VELTRA_EXPORT void VeltraPluginRegisterWithRegistrar(VeltraRegistrar* registrar);

#ifdef __cplusplus
}
#endif
