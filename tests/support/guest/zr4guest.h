/* Freestanding support for guest programs: console calling conventions, kernel imports through the
 * XBE's kernel thunk table, and the debug-service print. Compiled with gcc -m32 -ffreestanding. */
#ifndef ZR4GUEST_H
#define ZR4GUEST_H

#include <stddef.h>
#include <stdint.h>

#define ZR4_STDCALL __attribute__((stdcall))
#define ZR4_FASTCALL __attribute__((fastcall))
#define ZR4_CDECL __attribute__((cdecl))

/* The program's entry: the console calls it with no arguments; returning from it ends the title. */
void guest_entry(void);

/* ---- Kernel imports ----
 * Every import is one 4-byte slot of the kernel thunk table. The file holds ordinal | 0x80000000 in the
 * slot; the console's loader overwrites it with the export's address, so a call through the import is
 * `call dword ptr [slot]`. Slots live in sections .kthunk.<ordinal> that the guest linker script gathers
 * (sorted by name, then a 0 terminator) into the output section .kthunk, which zr4-mkxbe names as the
 * XBE's kernel thunk. Each slot is a COMDAT group, so several files may import the same ordinal and
 * the program still gets one slot.
 *
 *   ZR4_KERNEL_IMPORT(187, int32_t, ZR4_STDCALL, NtClose, (uint32_t handle));
 *   ...  NtClose(h);
 *
 * ordinal must be a decimal literal (it names the slot symbol __zr4_kslot_<ordinal>). */
#define ZR4_KERNEL_SLOT_ASM(ordinal)                                                                \
    __asm__(".pushsection .kthunk." #ordinal ",\"awG\",@progbits,__zr4_kslot_" #ordinal ",comdat\n" \
            ".globl __zr4_kslot_" #ordinal "\n"                                                     \
            ".balign 4\n"                                                                           \
            "__zr4_kslot_" #ordinal ":\n"                                                           \
            ".long 0x80000000 + " #ordinal "\n"                                                     \
            ".popsection\n")

#define ZR4_KERNEL_IMPORT(ordinal, ret, conv, name, params) \
    ZR4_KERNEL_SLOT_ASM(ordinal);                           \
    extern ret(conv *const name) params __asm__("__zr4_kslot_" #ordinal)

/* A data export (e.g. KeTickCount, 156): the loader puts the object's address in the slot, so the slot
 * is a pointer to the object. */
#define ZR4_KERNEL_DATA_IMPORT(ordinal, type, name) \
    ZR4_KERNEL_SLOT_ASM(ordinal);                   \
    extern type *const name __asm__("__zr4_kslot_" #ordinal)

/* Common exports, each declared only where a program asks for it (an unused import would still take a
 * slot). Use as a statement at file scope: ZR4_IMPORT_NtClose; */
typedef int32_t ZR4_NTSTATUS;
typedef uint32_t ZR4_HANDLE;
typedef struct { uint16_t length, maximum_length; uint32_t buffer; } zr4_ansi_string;
typedef struct { uint32_t attributes_root; zr4_ansi_string *object_name; uint32_t attributes; } zr4_object_attributes;
typedef struct { int32_t status; uint32_t information; } zr4_io_status_block;

#define ZR4_IMPORT_DbgPrint ZR4_KERNEL_IMPORT(8, uint32_t, ZR4_CDECL, DbgPrint, (const char *format, ...))
#define ZR4_IMPORT_InterlockedDecrement \
    ZR4_KERNEL_IMPORT(52, int32_t, ZR4_FASTCALL, InterlockedDecrement, (volatile int32_t *addend))
#define ZR4_IMPORT_InterlockedIncrement \
    ZR4_KERNEL_IMPORT(53, int32_t, ZR4_FASTCALL, InterlockedIncrement, (volatile int32_t *addend))
#define ZR4_IMPORT_KeDelayExecutionThread                                                    \
    ZR4_KERNEL_IMPORT(99, ZR4_NTSTATUS, ZR4_STDCALL, KeDelayExecutionThread,                 \
                      (uint8_t wait_mode, uint8_t alertable, const int64_t *interval_100ns))
#define ZR4_IMPORT_KeQueryPerformanceCounter \
    ZR4_KERNEL_IMPORT(126, uint64_t, ZR4_STDCALL, KeQueryPerformanceCounter, (void))
#define ZR4_IMPORT_KeQueryPerformanceFrequency \
    ZR4_KERNEL_IMPORT(127, uint64_t, ZR4_STDCALL, KeQueryPerformanceFrequency, (void))
#define ZR4_IMPORT_KeQuerySystemTime \
    ZR4_KERNEL_IMPORT(128, void, ZR4_STDCALL, KeQuerySystemTime, (int64_t *time_100ns))
#define ZR4_IMPORT_NtClose ZR4_KERNEL_IMPORT(187, ZR4_NTSTATUS, ZR4_STDCALL, NtClose, (ZR4_HANDLE handle))
#define ZR4_IMPORT_NtOpenFile                                                                          \
    ZR4_KERNEL_IMPORT(202, ZR4_NTSTATUS, ZR4_STDCALL, NtOpenFile,                                      \
                      (ZR4_HANDLE * handle, uint32_t desired_access, zr4_object_attributes *attributes, \
                       zr4_io_status_block *iosb, uint32_t share_access, uint32_t open_options))
#define ZR4_IMPORT_NtReadFile                                                                              \
    ZR4_KERNEL_IMPORT(219, ZR4_NTSTATUS, ZR4_STDCALL, NtReadFile,                                          \
                      (ZR4_HANDLE handle, ZR4_HANDLE event, void *apc_routine, void *apc_context,           \
                       zr4_io_status_block *iosb, void *buffer, uint32_t length, const int64_t *byte_offset))
#define ZR4_IMPORT_NtWaitForSingleObject                                 \
    ZR4_KERNEL_IMPORT(233, ZR4_NTSTATUS, ZR4_STDCALL, NtWaitForSingleObject, \
                      (ZR4_HANDLE handle, uint8_t alertable, const int64_t *timeout_100ns))
#define ZR4_IMPORT_NtYieldExecution ZR4_KERNEL_IMPORT(238, ZR4_NTSTATUS, ZR4_STDCALL, NtYieldExecution, (void))
#define ZR4_IMPORT_PsCreateSystemThreadEx                                                            \
    ZR4_KERNEL_IMPORT(255, ZR4_NTSTATUS, ZR4_STDCALL, PsCreateSystemThreadEx,                        \
                      (ZR4_HANDLE * thread_handle, uint32_t thread_extension_size,                   \
                       uint32_t kernel_stack_size, uint32_t tls_data_size, uint32_t *thread_id,      \
                       void *start_context1, void *start_context2, uint8_t create_suspended,         \
                       uint8_t debugger_thread, void(ZR4_STDCALL *system_routine)(void *, void *)))
#define ZR4_IMPORT_PsTerminateSystemThread \
    ZR4_KERNEL_IMPORT(258, void, ZR4_STDCALL, PsTerminateSystemThread, (ZR4_NTSTATUS exit_status))
#define ZR4_IMPORT_KeTickCount ZR4_KERNEL_DATA_IMPORT(156, volatile uint32_t, KeTickCount)

/* ---- Debug service ----
 * The console's debug print: EAX = 1 (print), ECX = the guest address of a counted-string descriptor
 * {u16 length; u16 maximum length; u32 buffer}, then int 2Dh. The console's compiler places an int3
 * right after the int 2Dh: with no debugger attached the service resumes one byte further, past it, so
 * the int3 is never executed and the recompiler treats it as part of the int 2Dh. */
static inline void zr4_debug_print_n(const char *text, uint16_t length) {
    volatile zr4_ansi_string descriptor = {length, length, (uint32_t)(uintptr_t)text};
    __asm__ volatile("int $0x2d\n\tint3" : : "a"(1u), "c"(&descriptor) : "memory");
}

static inline size_t zr4_strlen(const char *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

static inline void zr4_debug_print(const char *text) {
    size_t n = zr4_strlen(text);
    zr4_debug_print_n(text, (uint16_t)(n > 0xFFFF ? 0xFFFF : n));
}

/* The compiler may emit calls to these for copies and clears; zr4guest_rt.c provides them. */
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

#endif
